// The scripts on the first mistakes a user makes with them: -h and --help
// print the script's usage (its header) and exit 0, an unknown option exits
// 2 with the usage; neither installs, builds, signs or writes anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/processes.h"

namespace {

namespace fs = std::filesystem;

using test_support::Contents;
using test_support::Output;
using test_support::Quoted;
using test_support::Shell;

using ScriptOptions = test_support::ScratchTest;

// Each script runs from a scratch folder with stub tools ahead of the real ones. Three traces,
// read after the loop, show whether it did any work: the stubs' journal, the scratch home and the
// source tree's git status.
TEST_F(ScriptOptions, HelpPrintsTheUsageAndAnUnknownOptionIsRefusedWithItAndNothingRuns) {
    // Every program the scripts do their work with, each a stub that notes
    // that it ran.
    const fs::path stubs = dir_ / "stubs", journal = dir_ / "journal", home = dir_ / "home";
    fs::create_directories(stubs);
    fs::create_directories(home);
    for (const char* tool : {"apt-get", "sudo", "dpkg-query", "cmake", "ctest", "ninja", "mmdebstrap", "unshare",
                             "chroot", "tar", "osslsigncode", "openssl", "llvm-readobj-19", "llvm-pdbutil-19",
                             "x86_64-w64-mingw32-objdump", "git", "mktemp"}) {
        // The journal's path is absolute, so a stub finds it from whichever folder it is called
        // in, and >> keeps the calls before it: cmake --preset x adds the line "cmake --preset x".
        // Exit 1 makes the tool look failed to its caller.
        std::ofstream(stubs / tool) << "#!/bin/sh\necho " << tool << " \"$@\" >>" << Quoted(journal.string())
                                    << "\nexit 1\n";
        // The stream above is a temporary, closed at the end of its statement, so the stub is
        // complete by now. Without the execute bit the shell would pass over it and find the real
        // tool further along PATH.
        fs::permissions(stubs / tool, fs::perms::owner_all);
    }
    const std::string source = QV_SOURCE_DIR;
    const std::string status = "git -C " + Quoted(source) + " status --porcelain";
    // Taken with the real git, since the stubs are on PATH only inside the scripts' own command
    // lines. The later status is compared with this one, so a tree that already has uncommitted
    // changes passes too.
    const Output before = Shell(status);
    ASSERT_EQ(before.code, 0) << before.text;

    const std::vector<std::string> scripts = {"scripts/check-dll",
                                              "scripts/check-scanner-log",
                                              "scripts/ctest-skips",
                                              "scripts/fresh-machine-check",
                                              "scripts/install-packages",
                                              "scripts/readme-commands",
                                              "scripts/run",
                                              "scripts/sign-dll",
                                              "scripts/test-all",
                                              ".ci/run"};
    for (const std::string& script : scripts) {
        SCOPED_TRACE(script);
        const std::string path = (fs::path(source) / script).string();
        // The stubs come first, and the old PATH stays behind them for the shell and plain
        // utilities. Relative writes land in the scratch folder and writes under HOME in the empty
        // one.
        const std::string run = "cd " + Quoted(dir_.string()) + " && HOME=" + Quoted(home.string()) +
                                " PATH=" + Quoted(stubs.string()) + ":\"$PATH\" " + Quoted(path);
        const Output help = Shell(run + " --help");
        EXPECT_EQ(help.code, 0) << help.text;
        const std::string firstLine = help.text.substr(0, help.text.find('\n'));
        // An empty string is found in every text, so without this check a script that printed
        // nothing would pass both searches for firstLine.
        EXPECT_GT(firstLine.size(), 10u) << help.text;
        EXPECT_NE(Contents(path).find(firstLine), std::string::npos) << "the usage is the script's header\n"
                                                                     << help.text;
        EXPECT_EQ(Shell(run + " -h").text, help.text);
        // scripts/run hands every other argument to quvaro-host, which judges it.
        if (script != "scripts/run") {
            const Output bogus = Shell(run + " --bogus");
            EXPECT_EQ(bogus.code, 2) << bogus.text;
            EXPECT_NE(bogus.text.find("unknown option --bogus"), std::string::npos) << bogus.text;
            EXPECT_NE(bogus.text.find(firstLine), std::string::npos) << "with the usage\n" << bogus.text;
        }
    }
    // The first stub to run creates the journal, so its absence means none ran; if it is there,
    // the message lists the calls.
    EXPECT_FALSE(fs::exists(journal)) << Contents(journal);
    EXPECT_TRUE(fs::is_empty(home));
    EXPECT_EQ(Shell(status).text, before.text);
}

}  // namespace
