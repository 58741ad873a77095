// Prints, after Google Benchmark's table, the ratio of each store figure to
// its anchor from the same run (the counters a paired benchmark reports).
#pragma once

#include <benchmark/benchmark.h>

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

class CounterCollector : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) {
                continue;
            }
            std::string name = run.benchmark_name();
            name = name.substr(0, name.find('/'));
            auto& values = results_[name];
            for (const auto& [counter, value] : run.counters) {
                values[counter] = value.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    const std::map<std::string, double>* Find(const std::string& name) const {
        auto it = results_.find(name);
        return it == results_.end() ? nullptr : &it->second;
    }

  private:
    std::map<std::string, std::map<std::string, double>> results_;
};

inline int RunWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    CounterCollector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-58s %11s %11s %7s\n", "store against its anchor (time per call)", "store us",
                "anchor us", "ratio");
    for (const Ratio& r : ratios) {
        const auto* values = reporter.Find(r.benchmark);
        if (values == nullptr || !values->count("ratio")) {
            std::printf("%-58s (not run)\n", r.title.c_str());
            continue;
        }
        double ratio = values->at("ratio");
        std::printf("%-58s %11.1f %11.1f %6.2fx  (goal <= %.2fx: %s)\n", r.title.c_str(),
                    values->at("store_us"), values->at("anchor_us"), ratio, r.goal,
                    ratio <= r.goal ? "met" : "MISSED");
    }
    benchmark::Shutdown();
    return 0;
}

}  // namespace rollbookbench
