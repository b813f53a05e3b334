// The module object's script operations run in-process, where the module is
// the test executable itself: the replacement variables each script sees.
#include <gtest/gtest.h>

#include <string>

#include "server/module.h"
#include "tests/registrar/registry_fixture.h"

namespace qvtest {
namespace {

class ModuleScriptTest : public RegistryTest {
protected:
    // The executable's name has no extension, and the loader would add one
    // when the registrar opens it as data: a trailing dot says "none".
    void SetUp() override {
        RegistryTest::SetUp();
        WCHAR path[MAX_PATH] = {};
        DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH - 1);
        ASSERT_GT(length, 0u);
        path[length] = W('.');
        path[length + 1] = 0;
        QvTestSetModuleFileName(GetModuleHandleW(nullptr), path);
    }
    void TearDown() override {
        QvTestSetModuleFileName(GetModuleHandleW(nullptr), nullptr);
        RegistryTest::TearDown();
    }

    // The texts the script wrote, as "name=text" lines.
    static std::string Written() {
        std::string tree = DumpTree(HKEY_CURRENT_USER, W("Software\\QvVariables"));
        size_t first = tree.find('\n');
        return first == std::string::npos ? tree : tree.substr(first + 1);
    }
    static std::string ExecutablePath() {
        WCHAR path[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, path, MAX_PATH);
        std::string out;
        for (char c : Utf8(reinterpret_cast<const char16_t*>(path))) {
            if (c == '\\' || c == '"') out += '\\';
            out += c;
        }
        return out;
    }
};

TEST_F(ModuleScriptTest, AnExecutablesPathIsQuotedOnlyInModule) {
    const ReplacementPair extra[] = {{W("EXTRA"), W("given")}, {nullptr, nullptr}};
    ASSERT_EQ(S_OK, ServerModule->RunModuleScriptById(301, TRUE, extra));
    std::string path = ExecutablePath();
    EXPECT_EQ("\"AppId\"=\"[]\"\n"
              "\"Extra\"=\"given\"\n"
              "\"Module\"=\"\\\"" + path + "\\\"\"\n"
              "\"Raw\"=\"" + path + "\"\n",
              Written());
    EXPECT_EQ(S_OK, ServerModule->RunModuleScriptByName(W("Variables"), FALSE, extra));
    EXPECT_EQ("", DumpTree(HKEY_CURRENT_USER, W("Software\\QvVariables")));
}

TEST_F(ModuleScriptTest, TheCallersPairsComeFirstAndNullTextsAreSkipped) {
    const ReplacementPair extra[] = {
        {W("EXTRA"), nullptr}, {W("module"), W("mine")}, {W("Extra"), W("second")}, {nullptr, W("ignored")}};
    // The high bits of the identifier are not part of the resource's name.
    ASSERT_EQ(S_OK, ServerModule->RunModuleScriptById(0x10000 + 301, TRUE, extra));
    EXPECT_EQ("\"AppId\"=\"[]\"\n"
              "\"Extra\"=\"second\"\n"
              "\"Module\"=\"mine\"\n"
              "\"Raw\"=\"" + ExecutablePath() + "\"\n",
              Written());
}

TEST_F(ModuleScriptTest, ANullNameOrAMissingResourceRunsNothing) {
    const ReplacementPair extra[] = {{W("EXTRA"), W("x")}, {nullptr, nullptr}};
    EXPECT_EQ(E_INVALIDARG, ServerModule->RunModuleScriptByName(nullptr, TRUE, extra));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND), ServerModule->RunModuleScriptById(302, TRUE, nullptr));
    EXPECT_EQ("", DumpTree(HKEY_CURRENT_USER, W("Software\\QvVariables")));
}

}  // namespace
}  // namespace qvtest
