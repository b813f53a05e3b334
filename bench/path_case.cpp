// The cost of mapping a Windows path whose last name is in another case
// than the stored one: the exact name is one lstat per name, any other case
// scans the folder once for that name (and so does a name no file has yet,
// which is what a file about to be made costs). Measured in a folder of many
// entries, which is where the scan shows.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/test_control.h"

namespace {

namespace fs = std::filesystem;

// A folder of `count` files named "Entry 00000.txt" and up; removed at exit.
class Folder {
public:
    explicit Folder(long count) {
        char name[] = "/tmp/qv-bench-paths-XXXXXX";
        if (mkdtemp(name) != nullptr) path_ = name;
        for (long i = 0; i < count; ++i) std::ofstream(path_ / Name(i));
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    static std::string Name(long i) {
        char text[32];
        std::snprintf(text, sizeof text, "Entry %05ld.txt", i);
        return text;
    }
    // The Windows path of `name` in this folder.
    std::u16string Windows(const std::string& name) const {
        std::u16string out = u"Z:";
        for (char c : (path_ / name).string()) out += c == '/' ? u'\\' : static_cast<char16_t>(c);
        return out;
    }

private:
    fs::path path_;
};

enum class Spelling { kExact, kOtherCase, kNoFile };

void Map(benchmark::State& state, Spelling spelling) {
    const long count = state.range(0);
    const Folder folder(count);
    std::string name = Folder::Name(count / 2);
    if (spelling == Spelling::kOtherCase)
        for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 0x20 : c);
    if (spelling == Spelling::kNoFile) name.insert(0, "new ");
    const std::u16string windows = folder.Windows(name);
    char host[4096];
    for (auto _ : state) {
        const DWORD length = QvTestHostPathFromWindows(reinterpret_cast<LPCWSTR>(windows.c_str()), host, sizeof host);
        if (length == 0 || length >= sizeof host) {
            state.SkipWithError(QvTestPathMappingFailure());
            return;
        }
        benchmark::DoNotOptimize(host);
    }
}

void ExactCaseHit(benchmark::State& state) {
    Map(state, Spelling::kExact);
}
void OtherCaseLookup(benchmark::State& state) {
    Map(state, Spelling::kOtherCase);
}
void NameNoFileHas(benchmark::State& state) {
    Map(state, Spelling::kNoFile);
}
BENCHMARK(ExactCaseHit)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(OtherCaseLookup)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(NameNoFileHas)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
