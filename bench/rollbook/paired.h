// Times a store operation and its anchor in the same loop, alternating which
// runs first, and reports both as counters (microseconds per call) with
// their ratio: elapsed time, and the CPU time of the whole process (the
// store's work runs partly on Vault's own thread). On a machine shared with
// other work, elapsed times carry the wait for a core; the CPU times do not.
#pragma once

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>

namespace rollbookbench {

template <typename Ours, typename Anchor>
void Paired(benchmark::State& state, Ours ours, Anchor anchor) {
    using Clock = std::chrono::steady_clock;
    auto cpuNow = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
    };
    double oursNs = 0;
    double anchorNs = 0;
    double oursCpuNs = 0;
    double anchorCpuNs = 0;
    long calls = 0;
    for (auto _ : state) {
        bool oursFirst = (calls % 2) == 0;
        for (int turn = 0; turn < 2; ++turn) {
            bool runOurs = (turn == 0) == oursFirst;
            double cpuStart = cpuNow();
            auto start = Clock::now();
            bool ok = runOurs ? ours() : anchor();
            double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
            (runOurs ? oursNs : anchorNs) += ns;
            (runOurs ? oursCpuNs : anchorCpuNs) += cpuNow() - cpuStart;
            if (!ok) {
                state.SkipWithError(runOurs ? "the store call failed" : "the anchor failed");
                return;
            }
        }
        ++calls;
    }
    if (calls > 0) {
        state.counters["store_us"] = oursNs / calls / 1000;
        state.counters["anchor_us"] = anchorNs / calls / 1000;
        state.counters["ratio"] = oursNs / anchorNs;
        state.counters["store_cpu_us"] = oursCpuNs / calls / 1000;
        state.counters["anchor_cpu_us"] = anchorCpuNs / calls / 1000;
    }
}

}  // namespace rollbookbench
