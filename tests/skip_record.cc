// Linked into every test executable: each skipped test leaves one line,
// "name<TAB>reason", in the build's skip record, from which
// scripts/ctest-skips tells after a ctest run why tests skipped (ctest
// itself shows a skip's reason only with -V). QV_SKIP_RECORD names another
// record. One write per line, appended, so parallel tests do not mix.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

class SkipRecord : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo& test) override {
        const ::testing::TestResult& result = *test.result();
        if (!result.Skipped()) return;
        std::string reason;
        for (int i = 0; i < result.total_part_count(); ++i)
            if (result.GetTestPartResult(i).skipped()) reason += result.GetTestPartResult(i).message();
        for (char& c : reason)
            if (c == '\n' || c == '\t') c = ' ';
        const std::string line = std::string(test.test_suite_name()) + "." + test.name() + "\t" +
                                 (reason.empty() ? "(no reason given)" : reason) + "\n";
        const char* named = std::getenv("QV_SKIP_RECORD");
        const std::string path = named != nullptr ? named : QV_BUILD_DIR "/Testing/skips.txt";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return;  // no record: ctest still shows the test as skipped
        const ssize_t written = write(fd, line.data(), line.size());
        (void)written;
        close(fd);
    }
};

const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SkipRecord);
    return true;
}();

}  // namespace
