// Recording 640 x 480 at 30 frames per second with sound for 20 s from a test
// camera: CPU time of this process (CCameraData: preview graph plus the
// recording branch) against gst-launch-1.0 running the same pipeline in the
// same run (the anchor), and frames dropped (frames the recording's duration
// calls for minus frames in the file, by ffprobe). Also the photo latency,
// from TakePhoto to the file in its place, against the frame interval.
//
//   bench_visualizer [--benchmark_filter=...]   (RECORD_SECONDS overrides 20)
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "anchor_report.h"
#include "platform/message_window.h"
#include "platform/text.h"
#include "visualizer/CameraData.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int RecordSeconds() {
    const char* s = std::getenv("RECORD_SECONDS");
    return s != nullptr && std::atoi(s) > 0 ? std::atoi(s) : 20;
}

double CpuSeconds(const rusage& r) {
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double SelfCpu() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return CpuSeconds(r);
}

std::string TempPath(const char* name) {
    return (std::filesystem::temp_directory_path() /
            ("tabulo-bench-" + std::to_string(getpid()) + "-" + name))
        .string();
}

// Frames the file's duration calls for at 30 fps, minus frames in the file.
struct FrameCount {
    long frames = 0;
    double duration = 0;
    long Dropped() const { return std::max(0L, long(duration * 30 + 0.5) - frames); }
};

FrameCount Probe(const std::string& path) {
    FrameCount count;
    std::string cmd =
        "/usr/bin/ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=nb_read_frames -show_entries format=duration -of "
        "default=nw=1:nk=1 '" +
        path + "'";
    if (FILE* p = popen(cmd.c_str(), "r")) {
        if (std::fscanf(p, "%ld %lf", &count.frames, &count.duration) != 2) {
            count = {};
        }
        pclose(p);
    }
    return count;
}

std::string MicElement() {
    if (GstElementFactory* f = gst_element_factory_find("tabulotestmic")) {
        gst_object_unref(f);
        return "tabulotestmic";
    }
    return "audiotestsrc is-live=true freq=440 volume=0.3";
}

// The pipeline CCameraData builds for preview plus recording, for gst-launch.
std::string AnchorPipeline(const std::string& file) {
    return "tabulotestcamera caps=\"video/x-raw,format=YUY2,width=640,height=480,"
           "framerate=(fraction)[1/1,30/1]\" ! "
           "capsfilter caps=video/x-raw,width=640,height=480,framerate=30/1 ! videoconvert ! "
           "video/x-raw,format=BGR ! tee name=t "
           "t. ! queue leaky=2 max-size-buffers=2 max-size-bytes=0 max-size-time=0 ! "
           "appsink sync=false max-buffers=1 drop=true async=false wait-on-eos=false "
           "t. ! queue leaky=2 max-size-buffers=2 max-size-bytes=0 max-size-time=0 ! "
           "fakesink sync=false async=false "
           "t. ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=3000000000 ! "
           "videoscale ! videoconvert ! "
           "video/x-raw,format=I420,width=1024,height=768,pixel-aspect-ratio=1/1 ! "
           "avenc_wmv2 bitrate=2000000 ! identity single-segment=true ! queue ! "
           "asfmux name=m streamable=false ! filesink location=" +
           file + " async=false " + MicElement() +
           " ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=3000000000 ! "
           "audioconvert ! audioresample ! avenc_wmav2 bitrate=128000 ! "
           "identity single-segment=true ! queue ! m.";
}

void BM_RecordCameraData(benchmark::State& state) {
    const std::string file = TempPath("ours.wmv");
    for (auto _ : state) {
        platform::MessageWindow owner;
        double cpu0 = SelfCpu();
        CCameraData camera;
        if (camera.StartPreview(&owner) != 1 ||
            camera.StartCapture(platform::FromUtf8(file)) != 1) {
            state.SkipWithError("the test camera did not start");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(RecordSeconds()));
        camera.StopCapture();
        camera.exit(1);
        state.counters["cpu_s"] = SelfCpu() - cpu0;
    }
    FrameCount count = Probe(file);
    state.counters["frames"] = double(count.frames);
    state.counters["dropped"] = double(count.Dropped());
    std::filesystem::remove(file);
}

void BM_RecordGstLaunch(benchmark::State& state) {
    const std::string file = TempPath("anchor.wmv");
    for (auto _ : state) {
        std::string line = "exec /usr/bin/gst-launch-1.0 -q -e " + AnchorPipeline(file);
        const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            state.SkipWithError("gst-launch-1.0 did not start");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(RecordSeconds()));
        kill(pid, SIGINT);  // -e: end of stream, the file is finished
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        state.counters["cpu_s"] = CpuSeconds(usage);
    }
    FrameCount count = Probe(file);
    state.counters["frames"] = double(count.frames);
    state.counters["dropped"] = double(count.Dropped());
    std::filesystem::remove(file);
}

// Each iteration: TakePhoto, then wait until the file is in place.
void BM_PhotoLatency(benchmark::State& state) {
    platform::MessageWindow owner;
    CCameraData camera;
    if (camera.StartPreview(&owner) != 1) {
        state.SkipWithError("the test camera did not start");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string path = TempPath("photo.bmp");
    const std::wstring wpath = platform::FromUtf8(path);
    double worst = 0;
    for (auto _ : state) {
        std::filesystem::remove(path);
        auto start = Clock::now();
        camera.TakePhoto(wpath.c_str());
        struct stat st;
        while (stat(path.c_str(), &st) != 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        worst = std::max(worst, ms);
        state.SetIterationTime(ms / 1000);
    }
    state.counters["worst_ms"] = worst;
    std::filesystem::remove(path);
    camera.exit(1);
}

// The anchor of the photo latency: one frame interval at 30 fps, as a
// benchmark so that the report prints latency / interval.
void BM_FrameInterval(benchmark::State& state) {
    for (auto _ : state) {
        state.SetIterationTime(1.0 / 30);
    }
}

BENCHMARK(BM_RecordCameraData)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RecordGstLaunch)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PhotoLatency)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameInterval)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The test cameras, from the build tree, with a registry of their own.
    setenv("GST_PLUGIN_PATH", TEST_GST_PLUGIN_DIR, 1);
    setenv("GST_REGISTRY", TEST_GST_PLUGIN_DIR "/registry.bin", 1);
    gst_init(nullptr, nullptr);
    std::printf(
        "recording %d s per side; goals: CPU ratio <= 1.10, 0 frames dropped, "
        "photo latency <= 2 frame intervals (ratio >= 0.5 below)\n",
        RecordSeconds());
    return benchsupport::RunWithRatios(
        argc, argv,
        {
            {"recording CPU s, CCameraData / gst-launch",
             "BM_RecordCameraData/iterations:1/real_time",
             "BM_RecordGstLaunch/iterations:1/real_time", "cpu_s"},
            {"frames recorded, CCameraData / gst-launch",
             "BM_RecordCameraData/iterations:1/real_time",
             "BM_RecordGstLaunch/iterations:1/real_time", "frames"},
            {"frame interval / photo latency", "BM_PhotoLatency/iterations:30/manual_time",
             "BM_FrameInterval/iterations:1/manual_time", "real_time", 0.5},
        });
}
