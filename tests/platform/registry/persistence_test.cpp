// The registry in a platform root: registry.reg read on attach (UTF-8 or
// UTF-16LE), written at normal exit and on flush, aside and renamed, and
// the root's lock that keeps two processes from losing each other's
// changes. Each case runs the helper program in a fresh root.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "registry_fixture.h"
#include "round_trip_values.h"

extern char** environ;

namespace {

using namespace registry_test;

// The helper program running in a root, with pipes to its standard input
// and output.
class Helper {
public:
    Helper(const std::string& root, const std::vector<std::string>& commands) {
        std::vector<std::string> environment{"QUVARO_PLATFORM_ROOT=" + root};
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "QUVARO_", 7) != 0) environment.emplace_back(*e);
        std::vector<char*> envp, argv{const_cast<char*>(QV_REGISTRY_HELPER)};
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = commands;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Helper() {
        if (pid_ > 0) Wait();
    }

    std::string ReadLine() {
        std::string line;
        char c;
        while (read(out_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    void Continue() {
        const char newline = '\n';
        EXPECT_EQ(write(in_, &newline, 1), 1);
    }
    // Closes the input, reads the rest of the output and answers the exit
    // code (-1 when the program did not exit normally).
    int Wait() {
        close(in_);
        char buffer[4096];
        for (ssize_t n; (n = read(out_, buffer, sizeof buffer)) > 0;) output_.append(buffer, static_cast<size_t>(n));
        close(out_);
        int status = 0;
        const pid_t pid = pid_;
        pid_ = -1;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }
    pid_t pid() const { return pid_; }
    const std::string& output() const { return output_; }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string output_;
};

class RegistryFile : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        char name[] = "/tmp/qv-registry-test-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root_ = name;
        file_ = root_ + "/registry.reg";
    }
    void TearDown() override {
        std::filesystem::remove_all(root_);
        RegistryTest::TearDown();
    }

    // Runs the helper to its end; its output, after checking it exited 0.
    std::string Run(const std::vector<std::string>& commands) {
        Helper helper(root_, commands);
        EXPECT_EQ(helper.Wait(), 0) << commands.front();
        return helper.output();
    }
    std::string Dump(const char* root, const char* path) { return Run({"dump", root, path}); }

    static std::string Contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    static void Write(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // The file as text, when it is UTF-16LE with a byte-order mark.
    std::u16string FileText() const {
        const std::string bytes = Contents(file_);
        if (bytes.compare(0, 2, "\xFF\xFE") != 0) return u"(no UTF-16LE byte-order mark)";
        std::u16string text;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            text += static_cast<char16_t>(static_cast<BYTE>(bytes[i]) | (static_cast<BYTE>(bytes[i + 1]) << 8));
        return text;
    }

    std::string root_, file_;
};

TEST_F(RegistryFile, ANewRootStartsCleanAndIsSavedAtExit) {
    EXPECT_EQ(
        Dump("HKLM", "Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved")
            .rfind("[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved]\n",
                   0),
        0u);
    EXPECT_EQ(FileText().rfind(u"Windows Registry Editor Version 5.00\r\n", 0), 0u);
}

TEST_F(RegistryFile, EveryValueTypeSurvivesTheFile) {
    std::u16string expected;
    {
        Key key, sub;
        ASSERT_EQ(Create(HKEY_CURRENT_USER, kRoundTripKey, key), ERROR_SUCCESS);
        ASSERT_TRUE(WriteRoundTripValues(key.get()));
        expected = QvTestExportRegistryText(HKEY_CURRENT_USER, kRoundTripKey);
    }
    Run({"fill"});
    const std::u16string text = FileText();
    for (const char16_t* form :
         {u"@=\"the default\"\r\n", u"\"@\"=\"not the default\"\r\n", u"\"with \\\"quotes\\\" = and \\\\\"=\"x\"\r\n",
          u"\"dword\"=dword:deadbeef\r\n", u"\"binary\"=hex:00,7f,80,ff\r\n", u"\"empty binary\"=hex:\r\n",
          u"\"expand\"=hex(2):25,00,", u"\"multi\"=hex(7):6f,00,6e,00,65,00,00,00,74,00", u"\"two lines\"=hex(1):",
          u"\"short dword\"=hex(4):01,02\r\n", u"\"qword\"=hex(b):01,02,03,04,05,06,07,08\r\n",
          u"\"long binary\"=hex:a5,", u",\\\r\n  a5,", u"\"name over\\r\\ntwo lines\"=dword:00000002\r\n"})
        EXPECT_NE(text.find(form), std::u16string::npos) << qvp::ToUtf8(form);
    EXPECT_EQ(qvp::FromUtf8(Dump("HKCU", "Software\\QvRoundTrip")), expected);
}

struct Encoding {
    const char* name;
    bool utf16;
    const char* byteOrderMark;
    const char16_t* lineEnd;
};

class RegistryFileEncoding : public RegistryFile, public ::testing::WithParamInterface<Encoding> {};

TEST_P(RegistryFileEncoding, IsReadOnAttach) {
    const Encoding& encoding = GetParam();
    std::u16string text;
    for (const char16_t* line :
         {u"Windows Registry Editor Version 5.00", u"", u"; a comment", u"[HKEY_CURRENT_USER\\Software\\QvFile]",
          u"@=\"default\"", u"\"\u03a9mega\"=\"\u00e9\"", u"\"dword\"=dword:0000002a", u"\"bin\"=hex:01,02,\\", u"  03",
          u"\"expand\"=hex(2):25,00,00,00", u"\"multi\"=hex(7):61,00,00,00,00,00", u"",
          u"[HKEY_CLASSES_ROOT\\QvFileClass]", u"\"x\"=\"y\""}) {
        text += line;
        text += encoding.lineEnd;
    }
    std::string bytes = encoding.byteOrderMark;
    if (encoding.utf16) {
        for (char16_t c : text) {
            bytes += static_cast<char>(c & 0xFF);
            bytes += static_cast<char>(c >> 8);
        }
    } else {
        bytes += qvp::ToUtf8(text);
    }
    Write(file_, bytes);
    EXPECT_EQ(Dump("HKCU", "Software\\QvFile"),
              "[HKEY_CURRENT_USER\\Software\\QvFile]\n@=\"default\"\n\"bin\"=hex:01,02,03\n\"dword\"=dword:0000002a\n"
              "\"expand\"=hex(2):25,00,00,00\n\"multi\"=hex(7):61,00,00,00,00,00\n\"\u03a9mega\"=\"\u00e9\"\n");
    EXPECT_EQ(Dump("HKLM", "Software\\Classes\\QvFileClass"),
              "[HKEY_LOCAL_MACHINE\\Software\\Classes\\QvFileClass]\n\"x\"=\"y\"\n");
}

INSTANTIATE_TEST_SUITE_P(Encodings, RegistryFileEncoding,
                         ::testing::Values(Encoding{"Utf8", false, "", u"\n"},
                                           Encoding{"Utf8WithBom", false, "\xEF\xBB\xBF", u"\r\n"},
                                           Encoding{"Utf16LeWithBom", true, "\xFF\xFE", u"\r\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryFile, SavedAtNormalExitAndOnFlushOnly) {
    Run({"set", "Software\\QvExit", "kept", "1"});
    EXPECT_EQ(Run({"set", "Software\\QvExit", "lost", "2", "abort"}), "");
    EXPECT_EQ(Run({"set", "Software\\QvExit", "flushed", "3", "flush", "abort"}), "flush 0\n");
    EXPECT_EQ(Dump("HKCU", "Software\\QvExit"),
              "[HKEY_CURRENT_USER\\Software\\QvExit]\n\"flushed\"=\"3\"\n\"kept\"=\"1\"\n");
    EXPECT_FALSE(std::filesystem::exists(file_ + ".tmp"));
}

TEST_F(RegistryFile, ASaveWritesAsideThenRenames) {
    Run({"set", "Software\\QvAside", "a", "1"});
    const std::string before = Contents(file_);
    std::filesystem::create_directory(file_ + ".tmp");  // the aside file cannot be written
    EXPECT_EQ(Run({"set", "Software\\QvAside", "b", "2", "flush", "abort"}), "flush 1013\n");  // ERROR_CANTWRITE
    EXPECT_EQ(Contents(file_), before) << "the saved registry stays whole";
}

TEST_F(RegistryFile, AFileThatDoesNotParseIsKeptAside) {
    Write(file_, "not a registry file\n");
    EXPECT_EQ(Dump("HKCU", "Software"), "[HKEY_CURRENT_USER\\Software]\n") << "the clean default";
    EXPECT_EQ(Contents(file_ + ".corrupt"), "not a registry file\n");
    EXPECT_EQ(FileText().rfind(u"Windows Registry Editor Version 5.00\r\n", 0), 0u);
}

// Whether pid waits for a file lock (a "->" line of /proc/locks).
bool WaitsForALock(pid_t pid) {
    std::ifstream locks("/proc/locks");
    const std::string mark = " " + std::to_string(pid) + " ";
    for (std::string line; std::getline(locks, line);)
        if (line.find("->") != std::string::npos && line.find(mark) != std::string::npos) return true;
    return false;
}

TEST_F(RegistryFile, TwoProcessesKeepEachOthersChanges) {
    Helper first(root_, {"set", "Software\\QvShared", "first", "1", "ready", "wait"});
    ASSERT_EQ(first.ReadLine(), "ready");  // attached: holds the root and has written in memory
    Helper second(root_, {"set", "Software\\QvShared", "second", "2"});
    // The second attach blocks on the root's lock until the first process
    // ends. Seeing it wait makes the order certain; the result must be the
    // same either way.
    for (int i = 0; i < 400 && !WaitsForALock(second.pid()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    first.Continue();
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_EQ(Dump("HKCU", "Software\\QvShared"),
              "[HKEY_CURRENT_USER\\Software\\QvShared]\n\"first\"=\"1\"\n\"second\"=\"2\"\n");
}

TEST_F(RegistryFile, ACopyIsNeverSaved) {
    Run({"set", "Software\\Kept", "v", "saved"});
    const std::string saved = Contents(file_);
    ASSERT_NE(saved, "");
    EXPECT_EQ(Run({"copy", "set", "Software\\Tried", "v", "tried", "flush", "dump", "HKCU", "Software\\Tried"}),
              "flush 0\n[HKEY_CURRENT_USER\\Software\\Tried]\n\"v\"=\"tried\"\n");
    EXPECT_EQ(Contents(file_), saved) << "neither the flush nor the exit saved the copy";
}

}  // namespace
