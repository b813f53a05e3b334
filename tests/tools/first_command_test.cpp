// The README's first command on a machine where a user who is not root
// runs it: with everything installed it asks for nothing; with a package
// missing it says what it installs, in one line with its log, and asks
// sudo for it. CI runs as root, so the command runs as nobody there; a fake
// sudo on PATH records calls.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/processes.h"

namespace {

namespace fs = std::filesystem;

using test_support::Output;
using test_support::Shell;

class FirstCommand : public test_support::ScratchTest {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.empty());
        // The ordinary user must be able to run the fake sudo and leave its record.
        ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
        std::ofstream(dir_ / "sudo") << "#!/bin/sh\necho \"$@\" >> " << (dir_ / "sudo-calls").string() << "\nexit 1\n";
        ASSERT_EQ(chmod((dir_ / "sudo").c_str(), 0755), 0);
        // A copy of the two scripts the install step reads, where the
        // ordinary user can reach them whatever the clone's folder allows.
        fs::create_directories(dir_ / "src" / "scripts");
        for (const char* script : {"run", "packages.sh", "logged.sh"}) {
            fs::copy_file(fs::path(QV_SOURCE_DIR) / "scripts" / script, dir_ / "src" / "scripts" / script);
            ASSERT_EQ(chmod((dir_ / "src" / "scripts" / script).c_str(), 0755), 0);
        }
        for (const fs::path& folder : {dir_ / "src", dir_ / "src" / "scripts"})
            ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
        // The install's log goes to build/logs, which the user makes.
        fs::create_directories(dir_ / "src" / "build");
        ASSERT_EQ(chmod((dir_ / "src" / "build").c_str(), 0777), 0);
    }
    // Runs the shell command as a user who is not root, beside the copied
    // scripts.
    Output AsOrdinaryUser(const std::string& command) {
        std::string prefix = "cd " + (dir_ / "src").string() + " && env HOME=" + dir_.string() +
                             " PATH=" + dir_.string() + ":/usr/local/bin:/usr/bin:/bin ";
        if (getuid() == 0) prefix += "setpriv --reuid=65534 --regid=65534 --clear-groups -- ";
        return Shell(prefix + "bash -c '" + command + "'");
    }

    std::string SudoCalls() { return test_support::Contents(dir_ / "sudo-calls"); }
};

TEST_F(FirstCommand, WithEverythingInstalledItAsksNoSudo) {
    const Output missing =
        AsOrdinaryUser("source scripts/packages.sh && qv_missing_packages \"${QV_MAIN_PACKAGES[@]}\"");
    ASSERT_EQ(missing.code, 0) << missing.text;
    if (!missing.text.empty()) GTEST_SKIP() << "the main job's packages are not all installed: " << missing.text;

    const Output run = AsOrdinaryUser("scripts/run --packages-only");
    EXPECT_EQ(run.code, 0) << run.text;
    EXPECT_EQ(run.text, "");
    EXPECT_EQ(SudoCalls(), "") << "sudo was asked";
}

TEST_F(FirstCommand, AMissingPackageIsNamedAndAskedOfSudo) {
    const Output run = AsOrdinaryUser("source scripts/packages.sh && qv_install_packages qv-no-such-package");
    EXPECT_NE(run.code, 0) << "the fake sudo refuses";
    // One line names the package and where the install's log is, then shows
    // the log's end.
    EXPECT_NE(run.text.find("the missing packages (qv-no-such-package) failed (exit 1)"), std::string::npos)
        << run.text;
    EXPECT_NE(run.text.find("build/logs/packages.log"), std::string::npos) << run.text;
    EXPECT_NE(SudoCalls().find("apt-get"), std::string::npos) << SudoCalls();
}

}  // namespace
