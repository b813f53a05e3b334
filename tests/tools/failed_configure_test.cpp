// A configure that fails for want of its compiler leaves no cache a later
// build would trust. CMake caches the build type's flags empty when its
// compiler search fails, and never fills a cached entry again: the same
// folder, once the compiler is installed, built an unoptimised DLL. Each
// case configures a scratch folder whose compiler is a link that does not
// exist yet, then makes the link (the install) and configures again.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "tests/support/processes.h"

namespace {

namespace fs = std::filesystem;

using test_support::Contents;
using test_support::Output;
using test_support::Quoted;
using test_support::Shell;

using FailedConfigure = test_support::ScratchTest;

// The cached value of NAME in BUILD's cache, or "(none)".
std::string Cached(const fs::path& build, const std::string& name) {
    const std::string cache = Contents(build / "CMakeCache.txt");
    std::smatch match;
    if (!std::regex_search(cache, match, std::regex("\n" + name + ":[A-Z]+=([^\n]*)"))) return "(none)";
    return match[1];
}

std::string Configure(const fs::path& build, const std::string& options) {
    return "cmake -G Ninja -S " + Quoted(QV_SOURCE_DIR) + " -B " + Quoted(build.string()) + " " + options;
}

TEST_F(FailedConfigure, TheWindowsToolchainStopsBeforeAnythingIsCachedAndNamesTheInstall) {
    const fs::path llvm = "/usr/lib/llvm-19/bin";
    if (!fs::exists(llvm / "clang++")) GTEST_SKIP() << "LLVM 19 is not installed, so the second configure cannot run";
    const fs::path build = dir_ / "windows", missing = dir_ / "llvm";
    const std::string configure =
        Configure(build, "-DCMAKE_BUILD_TYPE=Release -DQV_LLVM_BIN=" + Quoted(missing.string()) +
                             " -DCMAKE_TOOLCHAIN_FILE=" + Quoted(QV_SOURCE_DIR "/cmake/mingw-w64-x86_64.cmake"));

    const Output failed = Shell(configure);
    ASSERT_NE(failed.code, 0) << failed.text;
    EXPECT_NE(failed.text.find((missing / "clang++").string()), std::string::npos) << failed.text;
    EXPECT_NE(failed.text.find("scripts/install-packages tests"), std::string::npos) << failed.text;
    EXPECT_EQ(Cached(build, "CMAKE_CXX_FLAGS_RELEASE"), "(none)");

    fs::create_directory_symlink(llvm, missing);
    const Output again = Shell(configure);
    ASSERT_EQ(again.code, 0) << again.text;
    EXPECT_NE(Cached(build, "CMAKE_CXX_FLAGS_RELEASE").find("-O"), std::string::npos)
        << Cached(build, "CMAKE_CXX_FLAGS_RELEASE");
}

TEST_F(FailedConfigure, EmptyReleaseFlagsLeftByAFailedCompilerSearchAreSetBackAndNamed) {
    // The host build's compiler named by a path that is missing: CMake's own
    // search fails, as it did in the cross build before its toolchain file
    // checked, and caches the flags empty.
    const fs::path build = dir_ / "host", bin = dir_ / "bin";
    const Output gxx = Shell("command -v g++");
    ASSERT_EQ(gxx.code, 0) << gxx.text;
    const std::string configure = Configure(build, "-DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=OFF "
                                                   "-DCMAKE_CXX_COMPILER=" + Quoted((bin / "g++").string()));
    const Output failed = Shell(configure);
    ASSERT_NE(failed.code, 0) << failed.text;
    ASSERT_EQ(Cached(build, "CMAKE_CXX_FLAGS_RELEASE"), "") << "the fault this guards against";

    fs::create_directory(bin);
    fs::create_symlink(gxx.text.substr(0, gxx.text.find('\n')), bin / "g++");
    const Output again = Shell(configure);
    ASSERT_EQ(again.code, 0) << again.text;
    EXPECT_NE(again.text.find("CMAKE_CXX_FLAGS_RELEASE was cached empty"), std::string::npos) << again.text;
    EXPECT_EQ(Cached(build, "CMAKE_CXX_FLAGS_RELEASE"), "-O3 -DNDEBUG");
}

}  // namespace
