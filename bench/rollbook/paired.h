// Times a store operation and its anchor in the same loop, alternating which
// runs first, and reports both as counters (microseconds per call) with
// their ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace rollbookbench {

template <typename Ours, typename Anchor>
void Paired(benchmark::State& state, Ours ours, Anchor anchor) {
    using Clock = std::chrono::steady_clock;
    double oursNs = 0;
    double anchorNs = 0;
    long calls = 0;
    for (auto _ : state) {
        bool oursFirst = (calls % 2) == 0;
        for (int turn = 0; turn < 2; ++turn) {
            bool runOurs = (turn == 0) == oursFirst;
            auto start = Clock::now();
            bool ok = runOurs ? ours() : anchor();
            double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
            (runOurs ? oursNs : anchorNs) += ns;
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
    }
}

}  // namespace rollbookbench
