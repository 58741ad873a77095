// Runs the registered benchmarks and prints, after Google Benchmark's own
// table, each measured figure as a ratio to its anchor from the same run.
//
//   int main(int argc, char** argv) {
//       return benchsupport::RunWithRatios(argc, argv, {
//           {"MD5Update vs OpenSSL", "BM_Md5Update", "BM_OpenSslMd5", "bytes_per_second"},
//       });
//   }
//
// A ratio above 1 means more of the counter than the anchor (throughputs);
// the counter "real_time" compares times per iteration (anchor / ours, so
// above 1 is faster too).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace benchsupport {

struct Ratio {
    std::string title;
    std::string ours;    // benchmark name, as printed
    std::string anchor;  // benchmark name, as printed
    std::string counter;
    double goal = 0;  // printed beside the ratio when set
};

class CollectingReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred ||
                (run.run_type != Run::RT_Iteration && run.aggregate_name != "median")) {
                continue;
            }
            auto& values = results_[run.run_type == Run::RT_Iteration ? run.benchmark_name()
                                                                      : run.run_name.str()];
            values["real_time"] = run.GetAdjustedRealTime();
            for (const auto& [name, counter] : run.counters) {
                values[name] = counter.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    const std::map<std::string, double>* Find(const std::string& name) const {
        auto it = results_.find(name);
        return it == results_.end() ? nullptr : &it->second;
    }

    // The figures of the benchmark registered as `base` (its name up to the
    // first '/'), whatever arguments it ran with.
    const std::map<std::string, double>* FindBase(const std::string& base) const {
        for (const auto& [name, values] : results_) {
            if (name.substr(0, name.find('/')) == base) {
                return &values;
            }
        }
        return nullptr;
    }

  private:
    std::map<std::string, std::map<std::string, double>> results_;
};

inline int RunWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-48s %14s %14s %8s\n", "ratio to anchor", "ours", "anchor", "ratio");
    for (const auto& r : ratios) {
        const auto* ours = reporter.Find(r.ours);
        const auto* anchor = reporter.Find(r.anchor);
        if (ours == nullptr || anchor == nullptr || !ours->count(r.counter) ||
            !anchor->count(r.counter)) {
            std::printf("%-48s (not run)\n", r.title.c_str());
            continue;
        }
        double a = ours->at(r.counter), b = anchor->at(r.counter);
        double ratio = r.counter == "real_time" ? b / a : a / b;
        std::printf("%-48s %14.4g %14.4g %7.2fx", r.title.c_str(), a, b, ratio);
        if (r.goal > 0) {
            std::printf("  (goal %s %.2fx)", ratio >= r.goal ? "met:" : "MISSED:", r.goal);
        }
        std::printf("\n");
    }
    benchmark::Shutdown();
    return 0;
}

}  // namespace benchsupport
