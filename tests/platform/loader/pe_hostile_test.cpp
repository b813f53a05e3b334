// Hostile images: each is loaded in a child process, which ends in one of
// three ways only: the load is refused with an error and its reason on
// stderr, the image loads, or the image's own code faults and the stand-in
// names the offset. A signal inside the loader itself is a fault.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "loader_test_support.h"

using loader_test::WindowsPath;

namespace {

std::vector<char> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t U32(const std::vector<char>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint16_t U16(const std::vector<char>& b, size_t at) {
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

// The section table of an image file, read at test time: the layout of the
// DLL changes as it is built.
struct SectionHeader {
    std::string Name;
    size_t HeaderOffset;  // of its 40-byte header in the file
};
std::vector<SectionHeader> SectionsOf(const std::vector<char>& b) {
    std::vector<SectionHeader> out;
    uint32_t pe = U32(b, 0x3C);
    uint16_t count = U16(b, pe + 6), optional = U16(b, pe + 20);
    size_t table = pe + 24 + optional;
    for (uint16_t i = 0; i < count; ++i) {
        size_t at = table + size_t(i) * 40;
        out.push_back({std::string(b.data() + at, strnlen(b.data() + at, 8)), at});
    }
    return out;
}

// Stopped: the stand-in ended the process naming the image, as it does for
// a call it cannot serve (an unwinder, an initializer table it cannot read).
enum class Ending { Refused, Loaded, FaultInImage, Stopped, FaultInLoader };
const char* Name(Ending e) {
    switch (e) {
        case Ending::Refused: return "refused";
        case Ending::Loaded: return "loaded";
        case Ending::FaultInImage: return "fault inside the image";
        case Ending::Stopped: return "stopped by the stand-in";
        case Ending::FaultInLoader: return "FAULT INSIDE THE LOADER";
    }
    return "?";
}

struct Outcome {
    Ending How = Ending::FaultInLoader;
    DWORD Error = 0;  // of a refused load
    std::string Stderr;
};

// Runs `work` in a child: it answers 0 once everything was done, or the
// Win32 error of a refused load. Its stderr is captured.
Outcome InChild(const std::function<DWORD()>& work) {
    int errFds[2], resultFds[2];
    if (pipe(errFds) != 0 || pipe(resultFds) != 0) return {};
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        close(errFds[0]);
        close(resultFds[0]);
        dup2(errFds[1], 2);
        DWORD result = work();
        std::fflush(nullptr);
        _exit(write(resultFds[1], &result, sizeof result) == sizeof result ? 0 : 1);
    }
    close(errFds[1]);
    close(resultFds[1]);
    Outcome outcome;
    char buffer[4096];
    ssize_t n;
    while ((n = read(errFds[0], buffer, sizeof buffer)) > 0) outcome.Stderr.append(buffer, size_t(n));
    DWORD result = 0;
    bool answered = read(resultFds[0], &result, sizeof result) == sizeof result;
    close(errFds[0]);
    close(resultFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // A fault ends the child by its signal, or under AddressSanitizer by
    // the sanitizer's exit; the stand-in's report tells one in the image.
    const bool reported = outcome.Stderr.find("at image offset 0x") != std::string::npos;
    if (WIFSIGNALED(status)) {
        outcome.How = reported ? Ending::FaultInImage : Ending::FaultInLoader;
    } else if (answered) {
        outcome.How = result == 0 ? Ending::Loaded : Ending::Refused;
        outcome.Error = result;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
        outcome.How = Ending::Stopped;
    } else if (reported) {
        outcome.How = Ending::FaultInImage;
    }
    return outcome;
}

// What a host does with a module: load it, look up its exports, start a
// thread (the thread attach, its TLS copy), read a resource, unload, and
// read it again as a data file.
DWORD UseModule(const std::u16string& path, const std::vector<const char*>& exports) {
    HMODULE m = LoadLibraryW(path.c_str());
    if (m == nullptr) return GetLastError();
    for (const char* name : exports) (void)GetProcAddress(m, name);
    (void)GetProcAddress(m, MAKEINTRESOURCEA(1));
    std::thread([] { (void)GetCurrentThreadId(); }).join();
    (void)FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));
    FreeLibrary(m);
    HMODULE data = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (data != nullptr) {
        (void)FindResourceW(data, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));
        FreeLibrary(data);
    }
    return 0;
}

// Mutants are written to a folder of their own, beside a copy of the
// fixture's dependency, which a load looks for in the image's folder.
class HostileImage : public ::testing::Test {
protected:
    void SetUp() override {
        QvTestResetLoaderState();
        folder_ = std::filesystem::temp_directory_path() / ("qv-hostile-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder_);
        if (!std::string(QV_PE_FIXTURE_DIR).empty())
            std::filesystem::copy_file(std::string(QV_PE_FIXTURE_DIR) + "/pe_base.dll", folder_ / "pe_base.dll",
                                       std::filesystem::copy_options::overwrite_existing);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::string Write(const std::string& name, const std::vector<char>& bytes) {
        std::string path = (folder_ / name).string();
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        return path;
    }
    std::filesystem::path folder_;
};

// Every section made inaccessible in turn (its Characteristics zeroed): the
// loader still reads what it needs (TLS callbacks and template, the
// manifest, the export table, resources) without touching the section, or
// refuses the image.
TEST_F(HostileImage, ASectionWithoutAccessNeverFaultsTheLoader) {
    struct Subject {
        std::string File;
        std::vector<const char*> Exports;
    };
    const Subject subjects[] = {
        {QV_WINDOWS_DLL_FILE, {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer"}},
        {std::string(QV_PE_FIXTURE_DIR).empty() ? "" : std::string(QV_PE_FIXTURE_DIR) + "/pe_fixture.dll",
         {"FixtureTableMatches", "FixtureLastError"}},
    };
    int tried = 0;
    for (const Subject& subject : subjects) {
        if (subject.File.empty() || !std::filesystem::exists(subject.File)) continue;
        const std::vector<char> original = ReadAll(subject.File);
        const std::string base = std::filesystem::path(subject.File).filename().string();
        for (const SectionHeader& section : SectionsOf(original)) {
            std::vector<char> bytes = original;
            std::memset(bytes.data() + section.HeaderOffset + 36, 0, 4);
            std::string label = section.Name;  // a long name reads "/4": no folder in a file name
            for (char& c : label)
                if (c == '/') c = '_';
            const std::string file = "no-access" + label + "-" + base;
            std::u16string path = WindowsPath(Write(file, bytes));
            Outcome outcome = InChild([&] { return UseModule(path, subject.Exports); });
            ++tried;
            EXPECT_NE(Ending::FaultInLoader, outcome.How) << file << ":\n" << outcome.Stderr;
            if (outcome.How == Ending::Refused || outcome.How == Ending::Stopped) {
                EXPECT_NE(std::string::npos, outcome.Stderr.find(file))
                    << base << " " << section.Name << ": a refusal names the image and why";
            }
            // The image's entry point lives in .text: without access it is
            // refused before any of its code runs.
            if (section.Name == ".text") {
                EXPECT_EQ(Ending::Refused, outcome.How) << base << ": " << Name(outcome.How);
                EXPECT_EQ(DWORD(ERROR_BAD_EXE_FORMAT), outcome.Error);
                EXPECT_NE(std::string::npos, outcome.Stderr.find("entry point")) << outcome.Stderr;
            }
            // What only the loader reads (exports, relocations, the TLS
            // template, the manifest) loads.
            if (section.Name == ".edata" || section.Name == ".reloc" || section.Name == ".tls" ||
                section.Name == ".rsrc") {
                EXPECT_EQ(Ending::Loaded, outcome.How) << base << " " << section.Name << ": " << Name(outcome.How)
                                                       << "\n" << outcome.Stderr;
            }
        }
    }
    if (tried == 0) GTEST_SKIP() << "neither QuvaroExt.dll nor the PE fixtures were built (no mingw-w64 toolchain)";
}

}  // namespace
