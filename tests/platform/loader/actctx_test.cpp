// Activation contexts from manifest resources, their activation stack, and
// the isolation-aware data-file load that registration performs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "loader_test_support.h"

using loader_test::SourceFile;
using loader_test::WindowsPath;

namespace {

// Each test runs with the resource fixture loaded as an ordinary module, and must give back every
// context, activation and data-file load it makes. TearDown compares the three counters with zero,
// so a test that forgets one release fails even if its own checks pass.
class ActivationContext : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests compare counters with absolute numbers, so they must not start from what an
        // earlier test left.
        QvTestResetLoaderState();
        path_ = WindowsPath(QV_LOADER_RESOURCE_FIXTURE);
        module_ = LoadLibraryW(path_.c_str());
        // A fatal failure in SetUp keeps the test body from running with a null module.
        ASSERT_NE(module_, nullptr);
    }
    void TearDown() override {
        EXPECT_TRUE(FreeLibrary(module_));
        // The counters are read before the reset, so that they show what the test itself left
        // behind.
        EXPECT_EQ(QvTestLiveActCtxCount(), 0);
        EXPECT_EQ(QvTestActiveActCtxDepth(), 0);
        EXPECT_EQ(QvTestOpenDataFileLoads(), 0);
        QvTestResetLoaderState();
    }

    // The request the registrar makes: manifest resource 2 of its own module.
    ACTCTXW FromModule(LPCWSTR resource) {
        // Value initialization zeroes the fields that are not set here. The flags say which
        // optional fields count, so a resource name or module without its flag would not be part
        // of the request.
        ACTCTXW request{};
        request.cbSize = sizeof request;
        request.dwFlags = ACTCTX_FLAG_HMODULE_VALID | ACTCTX_FLAG_RESOURCE_NAME_VALID;
        request.lpResourceName = resource;
        request.hModule = module_;
        return request;
    }

    std::u16string path_;
    HMODULE module_ = nullptr;
};

TEST_F(ActivationContext, DataFileLoadUnderTheModulesManifest) {
    ACTCTXW request = FromModule(MAKEINTRESOURCEW(2));
    HANDLE context = CreateActCtxW(&request);
    // Creation reports failure with INVALID_HANDLE_VALUE, not null. A null handle has a meaning of
    // its own in activation: no context.
    ASSERT_NE(context, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(QvTestLiveActCtxCount(), 1);

    ULONG_PTR cookie = 0;
    ASSERT_TRUE(ActivateActCtx(context, &cookie));
    HANDLE current = nullptr;
    ASSERT_TRUE(GetCurrentActCtx(&current));
    EXPECT_EQ(current, context);
    // GetCurrentActCtx adds a reference to the context it answers. Without this release the
    // context would outlive the test and the live count in TearDown would not be zero.
    ReleaseActCtx(current);
    HMODULE data = LoadLibraryExW(path_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(DeactivateActCtx(0, cookie));
    // The count is read after the deactivation and is still 1, so it records loads made while a
    // context was active, not the present state.
    EXPECT_EQ(QvTestDataFileLoadsUnderActCtx(), 1);

    // The same load with no active context leaves the count at 1, which shows that the first one
    // was counted because of the activation.
    HMODULE outside = LoadLibraryExW(path_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    EXPECT_EQ(QvTestDataFileLoadsUnderActCtx(), 1);
    EXPECT_TRUE(FreeLibrary(outside));
    EXPECT_TRUE(FreeLibrary(data));
    ReleaseActCtx(context);
}

TEST_F(ActivationContext, AnActivationKeepsItsContextAlive) {
    ACTCTXW request = FromModule(MAKEINTRESOURCEW(2));
    HANDLE context = CreateActCtxW(&request);
    ASSERT_NE(context, INVALID_HANDLE_VALUE);
    ULONG_PTR cookie = 0;
    ASSERT_TRUE(ActivateActCtx(context, &cookie));
    // This gives up the creator's reference while the activation still holds its own. The live
    // count therefore stays at 1 and drops to 0 only when the activation is undone.
    ReleaseActCtx(context);
    EXPECT_EQ(QvTestLiveActCtxCount(), 1);
    EXPECT_TRUE(DeactivateActCtx(0, cookie));
    EXPECT_EQ(QvTestLiveActCtxCount(), 0);
}

TEST_F(ActivationContext, CreationFailuresAnswerTheLookupsError) {
    struct Case {
        const char* label;
        ACTCTXW request;
        DWORD injected;
        DWORD error;
    };
    ACTCTXW defaultName = FromModule(nullptr);
    // Replacing the flags drops the resource name flag.
    defaultName.dwFlags = ACTCTX_FLAG_HMODULE_VALID;  // resource 1, which the module lacks
    ACTCTXW executable = FromModule(MAKEINTRESOURCEW(2));
    executable.hModule = GetModuleHandleW(nullptr);  // has resources, none a manifest
    ACTCTXW tooSmall = FromModule(MAKEINTRESOURCEW(2));
    tooSmall.cbSize = 4;
    // The request stores only a pointer to this text, so the string has to live until the loop has
    // used it.
    std::u16string missing = u"Z:\\nonexistent-qv\\missing.so";
    ACTCTXW missingSource{};
    missingSource.cbSize = sizeof missingSource;
    missingSource.lpSource = missing.c_str();
    const Case cases[] = {
        {"manifest name not there", FromModule(MAKEINTRESOURCEW(5)), 0, ERROR_RESOURCE_NAME_NOT_FOUND},
        {"default name 1 not there", defaultName, 0, ERROR_RESOURCE_NAME_NOT_FOUND},
        {"module without manifests", executable, 0, ERROR_RESOURCE_TYPE_NOT_FOUND},
        {"resource is no manifest", FromModule(MAKEINTRESOURCEW(3)), 0, ERROR_SXS_CANT_GEN_ACTCTX},
        {"source file missing", missingSource, 0, ERROR_FILE_NOT_FOUND},
        {"structure too small", tooSmall, 0, ERROR_INVALID_PARAMETER},
        {"injected failure", FromModule(MAKEINTRESOURCEW(2)), ERROR_OUTOFMEMORY, ERROR_OUTOFMEMORY},
    };
    for (const auto& c : cases) {
        // The failure is armed just before the call it is meant for. That row's request is
        // otherwise valid, so the error it gets can come only from the injection.
        if (c.injected != 0) QvTestFailNextActCtxCreation(c.injected);
        // Clearing the last error keeps a code left by the previous row from passing as this row's
        // answer.
        SetLastError(0);
        EXPECT_EQ(CreateActCtxW(&c.request), INVALID_HANDLE_VALUE) << c.label;
        EXPECT_EQ(GetLastError(), c.error) << c.label;
    }
    EXPECT_EQ(CreateActCtxW(nullptr), INVALID_HANDLE_VALUE);
}

TEST_F(ActivationContext, FromASourceModuleOrManifestFile) {
    struct Case {
        std::u16string source;
        LPCWSTR resource;
        bool made;
    } cases[] = {
        {path_, MAKEINTRESOURCEW(2), true},
        {WindowsPath(SourceFile("fixture.manifest")), nullptr, true},
        {WindowsPath(SourceFile("not_a_manifest.txt")), nullptr, false},
    };
    for (const auto& c : cases) {
        ACTCTXW request{};
        request.cbSize = sizeof request;
        request.lpSource = c.source.c_str();
        // A manifest file is named by lpSource alone. For a module, lpSource names the file and
        // the resource name picks the manifest inside it, which counts only with its flag set.
        if (c.resource != nullptr) {
            request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
            request.lpResourceName = c.resource;
        }
        HANDLE context = CreateActCtxW(&request);
        EXPECT_EQ(context != INVALID_HANDLE_VALUE, c.made) << loader_test::Utf8(c.source);
        if (context != INVALID_HANDLE_VALUE) ReleaseActCtx(context);
    }
}

// The architectures a 64-bit Windows builds a context for: the assembly's
// own identity amd64 or none, a dependency amd64 or "*".
TEST_F(ActivationContext, OnlySixtyFourBitArchitecturesAreAccepted) {
    struct Case {
        const char* identity;    // processorArchitecture attribute, or null for none
        const char* dependency;  // null: no dependency
        bool made;
    } cases[] = {
        {nullptr, nullptr, true},  {"amd64", nullptr, true}, {"AMD64", nullptr, true},
        {"amd64", "*", true},      {"amd64", "amd64", true}, {"x86", nullptr, false},
        {"X86", "*", false},       {"amd64", "x86", false},  {"*", nullptr, false},
        {"arm64", nullptr, false}, {nullptr, "ia64", false},
    };
    char name[] = "/tmp/qv-manifest-XXXXXX.manifest";
    // The 9 is the length of ".manifest", which mkstemps leaves in place while it replaces the six
    // X characters before it. It writes into the array, so name cannot be a string literal
    // pointer.
    int fd = mkstemps(name, 9);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed: each row opens the file again by name and rewrites it.
    close(fd);
    for (const auto& c : cases) {
        std::string text = "<?xml version=\"1.0\"?>\n<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
                           "  <assemblyIdentity name=\"A\" version=\"1.0.0.0\" type=\"win32\"";
        if (c.identity != nullptr) text += std::string(" processorArchitecture=\"") + c.identity + "\"";
        text += "/>\n";
        if (c.dependency != nullptr)
            text += std::string("  <dependency><dependentAssembly><assemblyIdentity name=\"B\" type=\"win32\" "
                                "processorArchitecture='") + c.dependency + "'/></dependentAssembly></dependency>\n";
        text += "</assembly>\n";
        // The stream is a temporary, closed at the end of this statement, so the whole text is in
        // the file before CreateActCtxW reads it. Truncation removes the previous row's manifest,
        // which may have been longer.
        std::ofstream(name, std::ios::binary | std::ios::trunc) << text;

        std::u16string source = WindowsPath(name);
        ACTCTXW request{};
        request.cbSize = sizeof request;
        request.lpSource = source.c_str();
        SetLastError(0);
        HANDLE context = CreateActCtxW(&request);
        std::string label = std::string(c.identity ? c.identity : "(none)") + " / " + (c.dependency ? c.dependency : "(none)");
        EXPECT_EQ(context != INVALID_HANDLE_VALUE, c.made) << label;
        if (context != INVALID_HANDLE_VALUE) {
            ReleaseActCtx(context);
        } else {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_SXS_CANT_GEN_ACTCTX)) << label;
        }
    }
    std::remove(name);
}

TEST_F(ActivationContext, ActivationFaultsAndCookieOrder) {
    ACTCTXW request = FromModule(MAKEINTRESOURCEW(2));
    HANDLE context = CreateActCtxW(&request);
    ASSERT_NE(context, INVALID_HANDLE_VALUE);
    ULONG_PTR outer = 0, inner = 0;

    // With 0 as the injected code, the activation is expected to fail with
    // ERROR_SXS_CANT_GEN_ACTCTX. The failure must push nothing, hence the depth of 0 below.
    QvTestFailNextActCtxActivation(0);
    SetLastError(0);
    EXPECT_FALSE(ActivateActCtx(context, &outer));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SXS_CANT_GEN_ACTCTX));
    EXPECT_EQ(QvTestActiveActCtxDepth(), 0);
    EXPECT_FALSE(ActivateActCtx(INVALID_HANDLE_VALUE, &outer));
    EXPECT_FALSE(ActivateActCtx(context, nullptr));

    ASSERT_TRUE(ActivateActCtx(context, &outer));
    ASSERT_TRUE(ActivateActCtx(nullptr, &inner));  // "no context" inside it
    // Starting from a non-null value shows that the call really writes null for the "no context"
    // entry.
    HANDLE current = context;
    ASSERT_TRUE(GetCurrentActCtx(&current));
    EXPECT_EQ(current, nullptr);
    HMODULE data = LoadLibraryExW(path_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    // Only the innermost entry counts: the outer context is still on the stack, but the null entry
    // above it hides it from this load.
    EXPECT_EQ(QvTestDataFileLoadsUnderActCtx(), 0);
    EXPECT_TRUE(FreeLibrary(data));

    SetLastError(0);
    // Cookies must be given back innermost first. The refused call leaves both entries in place,
    // so the depth stays at 2.
    EXPECT_FALSE(DeactivateActCtx(0, outer));  // not the innermost
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(QvTestActiveActCtxDepth(), 2);
    // The force flag allows a cookie that is not the innermost and removes the entries above it as
    // well, taking the depth from 2 to 0 in one call. The inner cookie then names nothing, and its
    // own deactivation fails.
    EXPECT_TRUE(DeactivateActCtx(DEACTIVATE_ACTCTX_FLAG_FORCE_EARLY_DEACTIVATION, outer));
    EXPECT_EQ(QvTestActiveActCtxDepth(), 0);
    EXPECT_FALSE(DeactivateActCtx(0, inner));
    ReleaseActCtx(context);
}

}  // namespace
