// Every command the README shows runs in CI as written: scripts/readme-commands
// walks the lines of its blocks marked sh, and .ci/run runs that walk on a
// fresh machine. Here: no command hides in a block the walk skips, the walk
// runs lines in order and stops at the first failure, and a plain ctest run
// names why tests skipped (scripts/ctest-skips, run after every ctest).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/processes.h"

namespace {

namespace fs = std::filesystem;

using test_support::Output;
using test_support::Quoted;
using test_support::Script;
using test_support::Shell;

using test_support::Contents;

using ReadmeCommands = test_support::ScratchTest;

TEST_F(ReadmeCommands, NoCommandHidesInABlockTheWalkSkips) {
    // Lines that read like a command of this project; a block not marked sh
    // that holds one is never run.
    const std::vector<std::string> starts = {"scripts/", ".ci/", "cmake ", "ctest ", "build/",
                                             "$tool", "tool=", "quvaro-host ", "sudo ", "apt-get "};
    std::istringstream readme(Contents(fs::path(QV_SOURCE_DIR) / "README.md"));
    std::string line, info, hidden;
    bool inBlock = false;
    for (int number = 1; std::getline(readme, line); ++number) {
        const std::string trimmed = line.substr(std::min(line.find_first_not_of(' '), line.size()));
        if (trimmed.rfind("```", 0) == 0) {
            inBlock = !inBlock;
            info = inBlock ? trimmed.substr(3) : "";
            continue;
        }
        if (!inBlock || info == "sh") continue;
        for (const std::string& start : starts)
            if (trimmed.rfind(start, 0) == 0) hidden += "README.md:" + std::to_string(number) + ": " + line + "\n";
    }
    EXPECT_FALSE(inBlock) << "the README ends inside a block";
    EXPECT_EQ(hidden, "") << "mark these blocks ```sh, so that CI runs them";

    const Output list = Shell(Script("readme-commands") + " --list");
    ASSERT_EQ(list.code, 0) << list.text;
    EXPECT_NE(list.text.find("\nscripts/fresh-machine-check 'scripts/readme-commands"), std::string::npos)
        << "CI walks the README only through a fresh-machine-check line of it\n"
        << list.text;
    const Output syntax = Shell("bash -n -c " + Quoted(list.text));
    EXPECT_EQ(syntax.code, 0) << syntax.text;
}

TEST_F(ReadmeCommands, TheWalkRunsEachLineInOrderAndStopsAtTheFirstFailure) {
    std::ofstream(dir_ / "README.md") << "# A project\n"
                                         "```\n"
                                         "touch layout-was-run\n"
                                         "```\n"
                                         "```sh\n"
                                         "word=hello   # kept for the next block\n"
                                         "\n"
                                         "echo \"$word\" \\\n"
                                         "  world\n"
                                         "```\n"
                                         "Text between.\n"
                                         "```sh\n"
                                         "scripts/fresh-machine-check\n"
                                         "false\n"
                                         "touch after-the-failure\n"
                                         "```\n";
    const std::string readme = Quoted((dir_ / "README.md").string());

    const Output list = Shell(Script("readme-commands") + " --list " + readme);
    EXPECT_EQ(list.code, 0) << list.text;
    EXPECT_EQ(list.text,
              "word=hello   # kept for the next block\n"
              "echo \"$word\" \\\n  world\n"
              "scripts/fresh-machine-check\n"
              "false\n"
              "touch after-the-failure\n");

    const Output walk = Shell(Script("readme-commands") + " " + readme);
    EXPECT_EQ(walk.code, 1) << walk.text;
    EXPECT_NE(walk.text.find("\nhello world\n"), std::string::npos) << walk.text;
    EXPECT_NE(walk.text.find("README command 3 (run by .ci/run, not inside a root): scripts/fresh-machine-check"),
              std::string::npos)
        << walk.text;
    EXPECT_NE(walk.text.find("README command 4 exited 1: false"), std::string::npos) << walk.text;
    EXPECT_FALSE(fs::exists(dir_ / "after-the-failure")) << "the walk went on after a failure";
    EXPECT_FALSE(fs::exists(dir_ / "layout-was-run")) << "a block without the mark ran";

    std::ofstream(dir_ / "open.md") << "```sh\necho unfinished\n";
    const Output open = Shell(Script("readme-commands") + " " + Quoted((dir_ / "open.md").string()));
    EXPECT_EQ(open.code, 2) << open.text;
    EXPECT_NE(open.text.find("ends inside a fenced block"), std::string::npos) << open.text;
}

// ctest prints "Skipped" alone. Every test executable records the reason
// of each skip, and every build's ctest prints the record after the tests,
// each reason once with the tests it holds.
TEST(SkipRecordFixture, SkipsWhenAskedTo) {
    if (std::getenv("QV_TEST_SKIP_FIXTURE") != nullptr) GTEST_SKIP() << "asked to skip:\nfor the record";
}

TEST_F(ReadmeCommands, APlainCtestRunSaysWhyTestsSkipped) {
    const std::string custom = Contents(fs::path(QV_BUILD_DIR) / "CTestCustom.cmake");
    EXPECT_NE(custom.find("CTEST_CUSTOM_PRE_TEST"), std::string::npos) << custom;
    EXPECT_NE(custom.find("CTEST_CUSTOM_POST_TEST"), std::string::npos) << custom;
    EXPECT_NE(custom.find("scripts/ctest-skips"), std::string::npos) << custom;

    // This very executable records its skip where it is told to.
    const std::string record = (dir_ / "skips.txt").string();
    const Output skipped = Shell("QV_TEST_SKIP_FIXTURE=1 QV_SKIP_RECORD=" + Quoted(record) + " " +
                                 Quoted(fs::read_symlink("/proc/self/exe").string()) +
                                 " --gtest_filter=SkipRecordFixture.SkipsWhenAskedTo");
    EXPECT_EQ(skipped.code, 0) << skipped.text;
    EXPECT_EQ(Contents(record), "SkipRecordFixture.SkipsWhenAskedTo\tasked to skip: for the record\n");

    const std::string noDll = "/x/QuvaroExt.dll is not built";
    std::ofstream(record, std::ios::app) << "Modules/Suite.Runs/Dll\t" << noDll << "\n"
                                         << "Store.NeedsMounts\tcannot mount here: Operation not permitted\n"
                                         << "Modules/Suite.Other/Dll\t" << noDll << "\n";
    const Output summary = Shell(Script("ctest-skips") + " " + Quoted(record));
    EXPECT_EQ(summary.code, 0);
    EXPECT_EQ(summary.text,
              "Why 4 tests skipped:\n"
              "  " + noDll + "\n    Modules/Suite.Other/Dll, Modules/Suite.Runs/Dll\n"
              "  asked to skip: for the record\n    SkipRecordFixture.SkipsWhenAskedTo\n"
              "  cannot mount here: Operation not permitted\n    Store.NeedsMounts\n");

    EXPECT_EQ(Shell(Script("ctest-skips") + " " + Quoted((dir_ / "none.txt").string())).text, "")
        << "nothing is said when nothing skipped";
}

}  // namespace
