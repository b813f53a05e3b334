// Running script resources of module files: loading as data under the
// module's activation context, the 8-bit conversion around the inline area,
// and the loading failures.
#include <gtest/gtest.h>

#include <string>

#include "platform/test_control.h"
#include "registrar/registrar.h"
#include "tests/registrar/registry_fixture.h"

namespace {

using qvtest::DumpTree;

// Runs script resources out of a fixture module file through the registrar and compares HKCU,
// dumped as text, with the tree each script should leave. Tests go through the fixture's Run,
// which supplies the module path and defaults to registering a REGISTRY resource. One registrar
// per test holds the pair Module = M, set up before the base class counts open handles and
// allocations. Faults and code pages are set just before a run, and TearDown checks that no module
// load, activation or context outlived it.
std::u16string WindowsPath(const char* hostPath) {
    WCHAR path[1024] = {};
    DWORD length = QvTestWindowsPathFromHost(hostPath, path, 1024);
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
    // returning a string cannot do.
    EXPECT_GT(length, 0u);
    EXPECT_LT(length, 1024u);
    return std::u16string(reinterpret_cast<const char16_t*>(path));
}

// The keys must come in dump order, whole lines ended by "\n", and sort before "Software". An
// empty text gives the clean contents, which is how the tests state that nothing was written.
std::string UserTreeWith(const std::string& keys) {
    return "[HKCU]\n" + keys + "[HKCU\\Software]\n";
}

class ResourceScriptTest : public qvtest::RegistryTest {
protected:
    void SetUp() override {
        // The registrar's own pair belongs to the baseline.
        ASSERT_EQ(S_OK, Registrar.AddReplacement(W("Module"), W("M")));
        // Has to follow AddReplacement. The registrar is a member and outlives TearDown, so a
        // baseline taken before the pair was added would report the pair's allocations as left
        // open.
        RegistryTest::SetUp();
        QvTestResetLoaderState();
        LiveContexts = QvTestLiveActCtxCount();
    }
    void TearDown() override {
        QvTestSetThreadAnsiCodePage(0);
        // The loader counts are read before the loader state is reset, and the base class compares
        // its own baseline last, while the registrar still holds its pair.
        EXPECT_EQ(0, QvTestOpenDataFileLoads()) << "module left loaded";
        EXPECT_EQ(0, QvTestActiveActCtxDepth()) << "activation left active";
        EXPECT_EQ(LiveContexts, QvTestLiveActCtxCount()) << "activation context left alive";
        QvTestResetLoaderState();
        RegistryTest::TearDown();
    }
    HRESULT Run(LPCWSTR name, bool registering = true, LPCWSTR type = W("REGISTRY")) {
        return Registrar.RunResourceScript(reinterpret_cast<LPCOLESTR>(Fixture.c_str()), name, type,
                                           registering ? TRUE : FALSE);
    }
    static std::string UserTree() { return DumpTree(HKEY_CURRENT_USER); }

    const std::u16string Fixture = WindowsPath(QV_REGISTRAR_SCRIPT_FIXTURE);
    CRegistrar Registrar;
    LONG LiveContexts = 0;
};

// The dump of one key whose default value is the padding and a final Z. A script cut short would
// lose the Z or the key.
std::string SizedValue(const char* key, size_t padding) {
    return std::string("[HKCU\\") + key + "]\n@=\"" + std::string(padding, 'x') + "Z\"\n";
}

// 511 bytes convert in the inline area, 512 in a heap buffer of their own;
// both run alike.
TEST_F(ResourceScriptTest, ScriptsOnBothSidesOfTheInlineArea) {
    // The counter only runs on, so each run is measured as a difference between two readings.
    ULONG calls = QvTestTaskAllocationCalls();
    ASSERT_EQ(S_OK, Run(MAKEINTRESOURCEW(1)));
    ULONG inlineCalls = QvTestTaskAllocationCalls() - calls;
    calls = QvTestTaskAllocationCalls();
    ASSERT_EQ(S_OK, Run(MAKEINTRESOURCEW(2)));
    ULONG heapCalls = QvTestTaskAllocationCalls() - calls;
    // The one extra allocation is the conversion buffer; the single byte more of script text
    // changes nothing else in the count.
    EXPECT_EQ(inlineCalls + 1, heapCalls);
    // Script text around the value: 31 bytes, so the values carry 480 and
    // 481 padding characters and the final Z: the whole script was read.
    EXPECT_EQ(UserTreeWith(SizedValue("Qv511", 480) + SizedValue("Qv512", 481)), UserTree());
    // Checked before the unregistering runs below, which load the module again and would raise the
    // count.
    EXPECT_EQ(2, QvTestDataFileLoadsUnderActCtx()) << "each load under the module's context";

    EXPECT_EQ(S_OK, Run(MAKEINTRESOURCEW(1), false));
    EXPECT_EQ(S_OK, Run(MAKEINTRESOURCEW(2), false));
    EXPECT_EQ(UserTreeWith(""), UserTree());
}

TEST_F(ResourceScriptTest, AFailedHeapBufferAnswersOutOfMemory) {
    QvTestFailTaskAllocation(1);
    EXPECT_EQ(E_OUTOFMEMORY, Run(MAKEINTRESOURCEW(2)));
    QvTestFailTaskAllocation(0);
    EXPECT_EQ(UserTreeWith(""), UserTree());
}

// Allocation failure at each allocation of the run, both sides of the
// inline area.
TEST_F(ResourceScriptTest, EachFailedAllocationAnswersOutOfMemory) {
    for (LPCWSTR name : {MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(2)}) {
        // Moves the fault one allocation further on each round. With three allocations in a run,
        // rounds 1 to 3 must fail; round 4 sees 3 < 4, so the fault was never reached, the run
        // must succeed and the loop ends.
        for (ULONG failing = 1;; ++failing) {
            ULONG before = QvTestTaskAllocationCalls();
            QvTestFailTaskAllocation(failing);
            HRESULT hr = Run(name);
            // Cancelled before any check, so that a fault the run did not reach cannot hit a later
            // allocation.
            QvTestFailTaskAllocation(0);
            ExpectNothingOpen();
            if (QvTestTaskAllocationCalls() - before < failing) {
                EXPECT_EQ(S_OK, hr);
                break;
            }
            EXPECT_EQ(E_OUTOFMEMORY, hr) << failing;
            EXPECT_EQ(UserTreeWith(""), UserTree()) << failing;
        }
        // Removes what the successful round registered; the next resource's rounds expect a clean
        // tree.
        EXPECT_EQ(S_OK, Run(name, false));
    }
}

TEST_F(ResourceScriptTest, TextIsConvertedFromTheThreadAnsiCodePage) {
    ASSERT_EQ(S_OK, Run(W("named")));  // names match in any case
    EXPECT_EQ(UserTreeWith("[HKCU\\QvAnsi]\n@=\"Caf\xC3\xA9 M\"\n"), UserTree());
    ASSERT_EQ(S_OK, Run(MAKEINTRESOURCEW(4), false));

    // 0xE9 alone is no UTF-8: it becomes U+FFFD.
    QvTestSetThreadAnsiCodePage(CP_UTF8);
    ASSERT_EQ(S_OK, Run(MAKEINTRESOURCEW(4)));
    EXPECT_EQ(UserTreeWith("[HKCU\\QvAnsi]\n@=\"Caf\xEF\xBF\xBD M\"\n"), UserTree());
    ASSERT_EQ(S_OK, Run(MAKEINTRESOURCEW(4), false));

    // A code page the conversion lacks fails the conversion.
    QvTestSetThreadAnsiCodePage(850);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER), Run(MAKEINTRESOURCEW(4)));
    EXPECT_EQ(UserTreeWith(""), UserTree());
}

TEST_F(ResourceScriptTest, AFailingBlockIsRolledBackAndItsCodeAnswered) {
    EXPECT_EQ(DISP_E_EXCEPTION, Run(MAKEINTRESOURCEW(5)));
    // QvA remains although the run failed: only the failing block is undone. The key may stay
    // behind here, as TearDown resets the registry.
    EXPECT_EQ(UserTreeWith("[HKCU\\QvA]\n"), UserTree());
}

struct LoadFailure {
    const char* Name;
    // May hold an integer id from MAKEINTRESOURCEW, which is no readable string, so failure
    // messages print Name instead.
    LPCWSTR Resource;
    LPCWSTR Type;
    HRESULT Result;
};

TEST_F(ResourceScriptTest, LoadingFailuresAnswerTheLastError) {
    const LoadFailure cases[] = {
        {"zero-byte resource", MAKEINTRESOURCEW(3), W("REGISTRY"), HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER)},
        {"missing name", MAKEINTRESOURCEW(99), W("REGISTRY"), HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND)},
        {"missing type", MAKEINTRESOURCEW(1), W("NOSUCHTYPE"), HRESULT_FROM_WIN32(ERROR_RESOURCE_TYPE_NOT_FOUND)},
    };
    // In these cases the module itself loads and the failure comes afterwards, so TearDown's count
    // of open loads also covers the release on each of these paths.
    for (const LoadFailure& c : cases) {
        EXPECT_EQ(c.Result, Run(c.Resource, true, c.Type)) << c.Name;
        EXPECT_EQ(UserTreeWith(""), UserTree()) << c.Name;
    }
}

TEST_F(ResourceScriptTest, AMissingModuleFileAnswersTheLoadError) {
    std::u16string missing = Fixture + u".missing";
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND),
              Registrar.RunResourceScript(reinterpret_cast<LPCOLESTR>(missing.c_str()), MAKEINTRESOURCEW(1),
                                          W("REGISTRY"), TRUE));
}

TEST_F(ResourceScriptTest, WithoutTheActivationContextNothingIsLoaded) {
    QvTestFailNextActCtxActivation(ERROR_SXS_CANT_GEN_ACTCTX);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SXS_CANT_GEN_ACTCTX), Run(MAKEINTRESOURCEW(1)));
    EXPECT_EQ(0, QvTestDataFileLoadsUnderActCtx());
    EXPECT_EQ(UserTreeWith(""), UserTree());

    // This is also the code a missing resource type gives. The resource asked for here does exist,
    // so the answer can come only from the context's creation.
    QvTestFailNextActCtxCreation(ERROR_RESOURCE_TYPE_NOT_FOUND);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_RESOURCE_TYPE_NOT_FOUND), Run(MAKEINTRESOURCEW(1)));
    EXPECT_EQ(UserTreeWith(""), UserTree());
}

// The module's own script, as the registration entry points run it.
TEST_F(ResourceScriptTest, TheModulesOwnScriptRegistersAndUnregisters) {
    const std::u16string module = WindowsPath(QV_MODULE_FILE);
    auto run = [&](BOOL registering) {
        return Registrar.RunResourceScript(reinterpret_cast<LPCOLESTR>(module.c_str()), MAKEINTRESOURCEW(101),
                                           W("REGISTRY"), registering);
    };
    // Swaps the fixture's pair for another of the same name, so one pair is held again when
    // TearDown compares the allocations with the baseline.
    ASSERT_EQ(S_OK, Registrar.ClearReplacements());
    ASSERT_EQ(S_OK, Registrar.AddReplacement(W("Module"), W("Z:\\m\\QuvaroExt.so")));
    ASSERT_EQ(S_OK, run(TRUE));
    // The tail of a key line and the value line below it. It is appended to both
    // "[HKCR\\AllFilesystemObjects" and "[HKCR\\Folder", since the same handler is registered
    // under each.
    const std::string handler =
        "\\shellex\\ContextMenuHandlers\\QuvaroExt]\n@=\"{8AB81E72-CB2F-11D3-8D3B-AC2F34F1FA3C}\"\n";
    EXPECT_EQ(
        "[HKCR]\n[HKCR\\*]\n[HKCR\\AllFilesystemObjects]\n[HKCR\\AllFilesystemObjects\\shellex]\n"
        "[HKCR\\AllFilesystemObjects\\shellex\\ContextMenuHandlers]\n[HKCR\\AllFilesystemObjects" +
            handler +
            "[HKCR\\CLSID]\n[HKCR\\CLSID\\{8AB81E72-CB2F-11D3-8D3B-AC2F34F1FA3C}]\n@=\"QuvaroExt Class\"\n"
            "[HKCR\\CLSID\\{8AB81E72-CB2F-11D3-8D3B-AC2F34F1FA3C}\\InprocServer32]\n@=\"Z:\\\\m\\\\QuvaroExt.so\"\n"
            "\"ThreadingModel\"=\"Apartment\"\n[HKCR\\Directory]\n[HKCR\\Folder]\n[HKCR\\Folder\\shellex]\n"
            "[HKCR\\Folder\\shellex\\ContextMenuHandlers]\n[HKCR\\Folder" +
            handler,
        DumpTree(HKEY_CLASSES_ROOT));
    ASSERT_EQ(S_OK, run(FALSE));
    // The class key and both handler entries go; the NoRemove keys stay.
    EXPECT_EQ(
        "[HKCR]\n[HKCR\\*]\n[HKCR\\AllFilesystemObjects]\n[HKCR\\AllFilesystemObjects\\shellex]\n"
        "[HKCR\\AllFilesystemObjects\\shellex\\ContextMenuHandlers]\n[HKCR\\CLSID]\n[HKCR\\Directory]\n"
        "[HKCR\\Folder]\n[HKCR\\Folder\\shellex]\n[HKCR\\Folder\\shellex\\ContextMenuHandlers]\n",
        DumpTree(HKEY_CLASSES_ROOT));
}

}  // namespace
