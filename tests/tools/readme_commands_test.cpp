// Every command the documents show runs in CI as written: scripts/readme-commands
// walks the lines of their blocks marked sh (the README, then the documents
// it links), and .ci/run runs that walk on a fresh machine. Here: no command
// hides in a block the walk skips, the walk runs lines in the reader's
// order and stops at the first failure, and a plain ctest run names why
// tests skipped (scripts/ctest-skips, run after every ctest).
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
    const Output files = Shell(Script("readme-commands") + " --files");
    ASSERT_EQ(files.code, 0) << files.text;
    // The documents the README hands reference to are walked with it.
    for (const char* document : {"README.md\n", "\ndocs/quvaro-host.md\n", "\ndocs/windows.md\n",
                                 "\nbench/README.md\n", "\nplatform/registry/README.md\n",
                                 "\nplatform/loader/README.md\n", "\nCONTRIBUTING.md\n"})
        EXPECT_NE(("\n" + files.text).find(document), std::string::npos) << document << " is not walked\n"
                                                                          << files.text;
    // Lines that read like a command of this project; a block not marked sh
    // that holds one is never run.
    const std::vector<std::string> starts = {"scripts/", ".ci/", "cmake ", "ctest ", "build/",
                                             "$tool", "tool=", "quvaro-host ", "sudo ", "apt-get "};
    std::istringstream walked(files.text);
    std::string file, hidden;
    while (std::getline(walked, file)) {
        std::istringstream document(Contents(fs::path(QV_SOURCE_DIR) / file));
        std::string line, info;
        bool inBlock = false;
        for (int number = 1; std::getline(document, line); ++number) {
            const std::string trimmed = line.substr(std::min(line.find_first_not_of(' '), line.size()));
            if (trimmed.rfind("```", 0) == 0) {
                inBlock = !inBlock;
                info = inBlock ? trimmed.substr(3) : "";
                continue;
            }
            if (!inBlock || info == "sh") continue;
            // A folder followed by blanks is a layout's row, not a path.
            for (const std::string& start : starts)
                if (trimmed.rfind(start, 0) == 0 &&
                    !(start.back() == '/' && (trimmed.size() == start.size() || trimmed[start.size()] == ' ')))
                    hidden += file + ":" + std::to_string(number) + ": " + line + "\n";
        }
        EXPECT_FALSE(inBlock) << file << " ends inside a block";
    }
    EXPECT_EQ(hidden, "") << "mark these blocks ```sh, so that CI runs them";

    const Output list = Shell(Script("readme-commands") + " --list");
    ASSERT_EQ(list.code, 0) << list.text;
    EXPECT_NE(list.text.find("\nscripts/fresh-machine-check 'scripts/readme-commands"), std::string::npos)
        << "CI walks the documents only through a fresh-machine-check line of theirs\n"
        << list.text;
    // A command that needs the tests' packages comes after the line that
    // installs them, and the walk runs the second command last.
    const size_t install = list.text.find("\nscripts/install-packages tests\n");
    const size_t windows = list.text.find("\ncmake --preset windows");
    EXPECT_NE(install, std::string::npos) << list.text;
    EXPECT_LT(install, windows) << list.text;
    EXPECT_EQ(list.text.substr(list.text.rfind('\n', list.text.size() - 2) + 1), "scripts/test-all\n") << list.text;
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
    EXPECT_NE(walk.text.find("command 3, README.md:13 (run by .ci/run, not inside a root): scripts/fresh-machine-check"),
              std::string::npos)
        << walk.text;
    EXPECT_NE(walk.text.find("command 4, README.md:14, exited 1: false"), std::string::npos) << walk.text;
    EXPECT_FALSE(fs::exists(dir_ / "after-the-failure")) << "the walk went on after a failure";
    EXPECT_FALSE(fs::exists(dir_ / "layout-was-run")) << "a block without the mark ran";

    std::ofstream(dir_ / "open.md") << "```sh\necho unfinished\n";
    const Output open = Shell(Script("readme-commands") + " " + Quoted((dir_ / "open.md").string()));
    EXPECT_EQ(open.code, 2) << open.text;
    EXPECT_NE(open.text.find("ends inside a fenced block"), std::string::npos) << open.text;
}

TEST_F(ReadmeCommands, TheLinkedDocumentsFollowTheReadmeInLinkOrderAndTheSecondCommandRunsLast) {
    fs::create_directories(dir_ / "docs");
    fs::create_directories(dir_ / "scripts");
    std::ofstream(dir_ / "scripts" / "test-all") << "#!/bin/sh\necho every test >>order\n";
    fs::permissions(dir_ / "scripts" / "test-all", fs::perms::owner_all);
    std::ofstream(dir_ / "README.md") << "Read [the tool](docs/tool.md#commands), [a site](https://example.com/x.md),\n"
                                         "[nothing](docs/missing.md) and [the DLL](./docs/dll.md).\n"
                                         "```sh\nscripts/test-all\necho readme >>order\n```\n"
                                         "Again [the DLL](docs/dll.md).\n";
    std::ofstream(dir_ / "docs" / "dll.md") << "```sh\necho dll >>order\n```\n";
    std::ofstream(dir_ / "docs" / "tool.md") << "```sh\necho tool >>order\n```\n```text\nbuild/x\n```\n";
    const std::string readme = Quoted((dir_ / "README.md").string());

    EXPECT_EQ(Shell(Script("readme-commands") + " --files " + readme).text, "README.md\ndocs/tool.md\ndocs/dll.md\n");
    const Output walk = Shell(Script("readme-commands") + " " + readme);
    EXPECT_EQ(walk.code, 0) << walk.text;
    EXPECT_EQ(Contents(dir_ / "order"), "readme\ntool\ndll\nevery test\n");
    EXPECT_NE(walk.text.find("command 2, docs/tool.md:2: echo tool"), std::string::npos) << walk.text;
    EXPECT_NE(walk.text.find("command 4, README.md:4: scripts/test-all"), std::string::npos) << walk.text;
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
