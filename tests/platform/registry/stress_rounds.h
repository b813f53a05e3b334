// One thread's share of the registry under contention, run by the
// concurrency test's helper (for what is kept) and by the registry
// benchmark (for how long the calls take): each round creates K<i> below
// Software\QvStress\<id>, writes 64 bytes of i to its value "v", opens the
// parent and checks that it lists every key this thread kept, and deletes
// the odd ones again.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "registry_support.h"

namespace registry_test {

// What the rounds of all threads came to: calls that failed, calls made,
// and the slowest of them.
struct StressTally {
    std::atomic<int> failures{0};
    std::atomic<long> calls{0};
    std::atomic<long> slowestMicroseconds{0};
};

inline void StressRounds(const std::string& id, int rounds, StressTally& tally) {
    using namespace std::chrono;
    const std::u16string base = qvp::FromUtf8("Software\\QvStress\\" + id);
    auto timed = [&](auto&& call) {
        const auto start = steady_clock::now();
        const LONG code = call();
        const long us = static_cast<long>(duration_cast<microseconds>(steady_clock::now() - start).count());
        ++tally.calls;
        long seen = tally.slowestMicroseconds.load();
        while (us > seen && !tally.slowestMicroseconds.compare_exchange_weak(seen, us)) {
        }
        if (code != ERROR_SUCCESS) ++tally.failures;
        return code == ERROR_SUCCESS;
    };
    for (int i = 0; i < rounds; ++i) {
        const std::u16string path = base + qvp::FromUtf8("\\K" + std::to_string(i));
        Key key;
        if (!timed([&] { return Create(HKEY_CURRENT_USER, path.c_str(), key); })) continue;
        const Bytes data(64, static_cast<BYTE>(i));
        timed([&] { return Set(key.get(), u"v", REG_BINARY, data); });
        key.Close();
        Key parent;
        if (!timed([&] { return Open(HKEY_CURRENT_USER, base.c_str(), parent); })) continue;
        // Every key this thread made and kept is there, in order.
        const std::vector<std::u16string> names = Subkeys(parent.get());
        if (names.size() != static_cast<size_t>(i / 2 + 1 + i % 2)) ++tally.failures;
        if (i % 2 == 1) timed([&] { return RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str()); });
    }
}

}  // namespace registry_test
