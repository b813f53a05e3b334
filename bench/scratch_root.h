// Benchmarks that use the registry on disk run in a platform root of their
// own, made under /tmp for the run and removed afterwards.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/test_control.h"

// Attaches a new root named after `prefix`, keeps its folder in `root`,
// runs the benchmarks and removes it; 1 when no root can be made.
inline int RunBenchmarksInScratchRoot(int argc, char** argv, const std::string& prefix, std::string& root) {
    std::string name = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(name.data()) == nullptr || !QvPlatformAttachRoot(name.c_str())) return 1;
    root = name;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code error;
    std::filesystem::remove_all(name, error);
    return 0;
}
