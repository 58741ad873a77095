// LogUser lines per second, against (a) a bare open-append-close loop writing
// the same bytes, the floor for a writer that keeps nothing open, and (b)
// spdlog's basic file sink flushing after every line.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "anchor_report.h"
#include "chronicle/Chronicle.h"
#include "platform/fs.h"

namespace {

// The same bytes LogUser writes for "message 12345".
const std::string kLine =
    "[2026.12.15 05:00:00] [USER] [Bench]  \"message 12345\"  [bench.cc:42]\n";

// The folder sits beside the executable and is created on the first call. Initialising a local
// static runs once even when two benchmark threads arrive together. The path ends in a slash, so
// callers just append a file name.
std::string ScratchFolder() {
    static const std::string folder = [] {
        std::string f = std::string(platform::DirectoryOf(platform::ExecutablePath())) +
                        "bench_chronicle_scratch/";
        std::filesystem::create_directories(f);
        return f;
    }();
    return folder;
}

void BM_LogUser(benchmark::State& state) {
    int i = 12345;
    for (auto _ : state) {
        // Formats the number on every pass, as the spdlog case does; the bare loop writes a
        // finished line.
        LogUser("Bench", "bench.cc", 42, "message %d", i);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_OpenAppendClose(benchmark::State& state) {
    const std::string path = ScratchFolder() + "bare.txt";
    for (auto _ : state) {
        // Opening belongs to the measured work. O_APPEND puts each write at the current end of the
        // file, so two threads do not overwrite each other.
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        benchmark::DoNotOptimize(write(fd, kLine.data(), kLine.size()));
        close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SpdlogFlushEveryLine(benchmark::State& state) {
    // Shared by all threads and runs: spdlog throws when a logger name is registered twice.
    static std::shared_ptr<spdlog::logger> logger = [] {
        auto l = spdlog::basic_logger_mt("bench", ScratchFolder() + "spdlog.txt");
        l->set_pattern("[%Y.%m.%d %H:%M:%S] [USER] [Bench]  \"%v\"  [bench.cc:42]");
        // Trace is the lowest level, so the info lines below are flushed one by one.
        l->flush_on(spdlog::level::trace);
        return l;
    }();
    int i = 12345;
    for (auto _ : state) {
        logger->info("message {}", i);
    }
    state.SetItemsProcessed(state.iterations());
}

// These settings form names such as "BM_LogUser/real_time/threads:2", which main looks up; change
// both together.
BENCHMARK(BM_LogUser)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_OpenAppendClose)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_SpdlogFlushEveryLine)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // 1 / 1.5 is a floating-point division, about 0.67. The result is kept so the cleanup runs
    // before returning.
    int rc = benchsupport::RunWithRatios(
        argc, argv,
        {
            {"LogUser vs open-append-close, 1 thread", "BM_LogUser/real_time/threads:1",
             "BM_OpenAppendClose/real_time/threads:1", "items_per_second", 1 / 1.5},
            {"LogUser vs open-append-close, 2 threads", "BM_LogUser/real_time/threads:2",
             "BM_OpenAppendClose/real_time/threads:2", "items_per_second", 1 / 1.5},
            {"LogUser vs spdlog flushing, 1 thread", "BM_LogUser/real_time/threads:1",
             "BM_SpdlogFlushEveryLine/real_time/threads:1", "items_per_second"},
            {"LogUser vs spdlog flushing, 2 threads", "BM_LogUser/real_time/threads:2",
             "BM_SpdlogFlushEveryLine/real_time/threads:2", "items_per_second"},
        });
    // The lines written are of no further use.
    std::filesystem::remove_all(ScratchFolder());
    std::filesystem::remove_all(std::string(platform::DirectoryOf(platform::ExecutablePath())) +
                                "bench_chronicle_LOG");
    return rc;
}
