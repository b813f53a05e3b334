// scripts/sign-dll and scripts/fresh-machine-check on what a user gets
// wrong: a signature that does not verify leaves no signed copy and the
// built DLL untouched; missing settings and bad arguments are named before
// anything is made.
#include <gtest/gtest.h>
#include <sys/wait.h>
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

using test_support::Contents;
using test_support::Output;
using test_support::Script;
using test_support::Shell;

using SignDll = test_support::ScratchTest;

// The refusals run first, while no signed copy exists yet; then the same certificate, named as its
// own root, has to succeed. The DLL's bytes are compared after the good run and again after an
// attempt to write over it.
TEST_F(SignDll, OnlyAVerifiedSignatureLeavesASignedCopy) {
    if (access(QV_WINDOWS_DLL_FILE, R_OK) != 0) GTEST_SKIP() << QV_WINDOWS_DLL_FILE << " is not built";
    if (Shell("command -v osslsigncode && command -v openssl").code != 0)
        GTEST_SKIP() << "osslsigncode or openssl is not installed";
    // The test works on a copy, so the build's own DLL is out of reach. The folder "signed" is not
    // made here; a successful run has to provide it.
    const fs::path dll = dir_ / "QuvaroExt.dll", signed_ = dir_ / "signed" / "QuvaroExt.dll";
    fs::copy_file(QV_WINDOWS_DLL_FILE, dll);
    const std::string built = Contents(dll);
    // A self-signed certificate, valid for one day, can serve both as the signer and as the root
    // that vouches for it. With -nodes the key is stored without a passphrase, so nothing stops to
    // ask for one.
    const Output made = Shell("cd '" + dir_.string() +
                              "' && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=QvTest "
                              "-addext extendedKeyUsage=codeSigning -keyout key.pem -out cert.pem");
    ASSERT_EQ(made.code, 0) << made.text;
    const std::string sign = Script("sign-dll") + " '" + dll.string() + "' '" + signed_.string() + "'";
    const std::string certificate =
        "QV_SIGN_CERT='" + (dir_ / "cert.pem").string() + "' QV_SIGN_KEY='" + (dir_ / "key.pem").string() + "' ";

    // Each environment is put directly before the command, hence the space at its end. env -u
    // clears settings the developer's shell may have exported, which would otherwise hide the
    // missing certificate. The last case has a readable certificate and key and fails only for
    // want of a trusted root.
    struct Case {
        const char* what;
        std::string environment;
        const char* says;
    } refused[] = {
        {"no certificate named", "env -u QV_SIGN_CERT -u QV_SIGN_KEY ", "QV_SIGN_CERT does not name"},
        {"a key that is not there", "QV_SIGN_CERT='" + (dir_ / "cert.pem").string() + "' QV_SIGN_KEY=/nonexistent ",
         "cannot read /nonexistent"},
        {"a root that does not trust it", certificate, "does not verify"},
    };
    for (const Case& c : refused) {
        const Output out = Shell(c.environment + sign);
        EXPECT_EQ(out.code, 1) << c.what << "\n" << out.text;
        EXPECT_NE(out.text.find(c.says), std::string::npos) << c.what << "\n" << out.text;
        // The cases share one target and nothing deletes it between them, so a copy left by one
        // fails the later ones as well.
        EXPECT_FALSE(fs::exists(signed_)) << c.what << ": an unverified copy was left";
    }

    // QV_SIGN_CA is all that differs from the last refused case.
    const Output out = Shell(certificate + "QV_SIGN_CA='" + (dir_ / "cert.pem").string() + "' " + sign);
    ASSERT_EQ(out.code, 0) << out.text;
    // osslsigncode is asked directly, so the result does not rest on the script's own exit code.
    const Output verify =
        Shell("osslsigncode verify -CAfile '" + (dir_ / "cert.pem").string() + "' -in '" + signed_.string() + "'");
    EXPECT_EQ(verify.code, 0) << verify.text;
    EXPECT_EQ(Contents(dll), built) << "the built DLL was changed";
    // Source and target are the same path here. Any nonzero code will do; what counts is that the
    // bytes still equal those read before the first run.
    const Output over = Shell(certificate + Script("sign-dll") + " '" + dll.string() + "' '" + dll.string() + "'");
    EXPECT_NE(over.code, 0) << over.text;
    EXPECT_EQ(Contents(dll), built) << "the built DLL was signed in place";
}

TEST(FreshMachineCheck, BadArgumentsAndAnOrdinaryUserAreRefusedBeforeAnythingIsMade) {
    struct Case {
        std::string command;
        const char* says;
    } cases[] = {
        {Script("fresh-machine-check") + " --bogus", "unknown option --bogus"},
        {Script("fresh-machine-check") + " scripts/run scripts/test-all", "give COMMAND as one argument"},
    };
    // A mistyped line is a usage error (2), never 125, which .ci/run reads as
    // "no fresh root can be made here" and answers by running on this machine.
    for (const Case& c : cases) {
        // In the second case the shell splits the unquoted words, so the script receives two
        // arguments where it takes one.
        const Output out = Shell(c.command);
        EXPECT_EQ(out.code, 2) << c.command << "\n" << out.text;
        EXPECT_NE(out.text.find(c.says), std::string::npos) << out.text;
    }
    // Only root can switch to another user, so for anyone else the test ends with the two cases
    // above.
    if (getuid() == 0) {
        // A copy the ordinary user can reach, whatever the clone's folder allows.
        const test_support::ScratchFolder folder("qv-fresh-check");
        const fs::path copy = folder.path() / "fresh-machine-check";
        fs::copy_file(Script("fresh-machine-check"), copy);
        // Mode 0755: without execute permission on the folder, another user could not reach the
        // file inside it.
        fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
        // The ordinary user is neither the owner nor in the group, so the bits for others decide.
        // Read is needed beside execute because a script's interpreter opens the file itself.
        fs::permissions(copy, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        // --clear-groups drops the groups inherited from root, which could otherwise still grant
        // access. No command is passed, yet 125 is expected and not 2: the answer is about the
        // user, not the usage.
        const Output out = Shell("setpriv --reuid=65534 --regid=65534 --clear-groups -- " + copy.string());
        EXPECT_EQ(out.code, 125) << out.text;
        EXPECT_NE(out.text.find("run as root"), std::string::npos) << out.text;
    }
}

}  // namespace
