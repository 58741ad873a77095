// Prints, after Google Benchmark's table, the ratio of each store figure to
// its anchor from the same run. Each store benchmark runs its call and the
// anchor's alternately and reports the counters store_us, anchor_us and ratio.
#pragma once

#include <benchmark/benchmark.h>

#include "anchor_report.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace rollbookbench {

struct Ratio {
    std::string title;
    std::string benchmark;  // name as registered, before any '/'
    double goal;            // the most the store may take, as a multiple of the anchor
};

inline int RunWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchsupport::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-58s %11s %11s %7s %11s %11s %7s\n", "store against its anchor (per call)",
                "store us", "anchor us", "ratio", "store cpu", "anchor cpu", "cpu");
    for (const Ratio& r : ratios) {
        const auto* values = reporter.FindBase(r.benchmark);
        if (values == nullptr || !values->count("ratio")) {
            std::printf("%-58s (not run)\n", r.title.c_str());
            continue;
        }
        double ratio = values->at("ratio");
        double storeCpu = values->count("store_cpu_us") ? values->at("store_cpu_us") : 0;
        double anchorCpu = values->count("anchor_cpu_us") ? values->at("anchor_cpu_us") : 0;
        double cpuRatio = anchorCpu > 0 ? storeCpu / anchorCpu : 0;
        std::printf("%-58s %11.1f %11.1f %6.2fx %11.1f %11.1f %6.2fx  (goal <= %.2fx: %s)\n",
                    r.title.c_str(), values->at("store_us"), values->at("anchor_us"), ratio,
                    storeCpu, anchorCpu, cpuRatio, r.goal, ratio <= r.goal ? "met" : "MISSED");
    }
    benchmark::Shutdown();
    return 0;
}

}  // namespace rollbookbench
