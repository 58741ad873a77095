// A 60 x 50 thumbnail of a 12-megapixel JPEG through GetThumBuf against
// vipsthumbnail making the same size from the same file, each as a whole
// process; the same thumbnail in-process for reference. The frame grab of a
// 1080p H.264 video in-process, against `ffmpeg -ss 1 ... -frames:v 1` as a
// process. The pictures are made at start with ffmpeg in a temporary folder.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "anchor_report.h"
#include "depot/Depot.h"
#include "toolbelt/Toolbelt.h"

// Measures thumbnail making and video frame grabbing against command-line tools that do the same
// job. main first has MakeMedia create a temporary folder with one photo and one clip; the
// benchmarks then find their input through the shared `folder`, so none can run before it is set.
// Run starts a tool and waits for it, which puts process startup into those figures, while the
// in-process benchmarks call the library directly. RunWithRatios runs what is registered and sets
// pairs of results side by side by their printed names.
extern char** environ;

namespace {

// Ends in a slash once set, so file names are appended directly.
std::string folder;

// Widens byte by byte, which is right for ASCII paths such as those made here; UTF-8 beyond ASCII
// would come out wrong.
std::wstring W(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// Runs a program to its end with output discarded; true when it succeeded.
bool Run(const std::vector<std::string>& args) {
    // The pointers refer to the strings in `args`, which stay alive until the spawn is done. The
    // list must end in a null pointer, and args[0] must be a path, as posix_spawn does not search
    // PATH.
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return false;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A program killed by a signal has not exited normally and counts as failed, whatever its
    // status bits hold.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Photo() {
    return folder + "photo.jpg";
}
std::string Video() {
    return folder + "clip.mp4";
}

bool MakeMedia() {
    // A writable array, because mkdtemp replaces the XXXXXX in place.
    char tmpl[] = "/tmp/tabulo-bench-thumbs-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return false;
    }
    folder = std::string(tmpl) + "/";
    // Registered before ffmpeg runs, so the folder is also removed when making the media fails and
    // main returns 1. The error_code form keeps a failed removal from throwing during exit.
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    });
    const std::string ffmpeg = FFMPEG_PROGRAM;
    // A noisy test card at quality 2: about as hard to decode as a photo.
    return Run({ffmpeg, "-nostdin", "-y", "-f", "lavfi", "-i",
                "testsrc2=s=4000x3000,noise=alls=20:allf=u", "-frames:v", "1", "-q:v", "2",
                Photo()}) &&
           Run({ffmpeg, "-nostdin", "-y", "-f", "lavfi", "-i",
                "testsrc2=s=1920x1080:r=25:d=3,noise=alls=8:allf=t", "-c:v", "libx264", "-preset",
                "veryfast", "-pix_fmt", "yuv420p", Video()});
}

void BM_GetThumBufProcess(benchmark::State& state) {
    std::string out = folder + "ours.bmp";
    for (auto _ : state) {
        if (!Run({THUMB_ONCE, Photo(), out})) {
            state.SkipWithError("thumb_once failed");
            break;
        }
    }
}

void BM_VipsthumbnailProcess(benchmark::State& state) {
    std::string vips = VIPSTHUMBNAIL_PROGRAM;
    if (vips.empty()) {
        // A run that ends in an error is not collected, so its ratio line prints "(not run)".
        state.SkipWithError("vipsthumbnail is not installed (libvips-tools)");
        return;
    }
    // "!" stretches to exactly 60 x 50, as GetThumBuf does.
    std::string out = folder + "vips.v";
    for (auto _ : state) {
        if (!Run({vips, Photo(), "-s", "60x50!", "-o", out})) {
            state.SkipWithError("vipsthumbnail failed");
            break;
        }
    }
}

void BM_GetThumBufInProcess(benchmark::State& state) {
    std::wstring photo = W(Photo());
    for (auto _ : state) {
        unsigned char* buffer = nullptr;
        long length = 0;
        int kind = 0;
        GetThumBuf(photo, &buffer, &length, &kind);
        if (length != 12054) {
            state.SkipWithError("no thumbnail");
        }
        // The buffer belongs to the caller. It is freed on each pass, so the release is within the
        // measured time.
        delete[] buffer;
    }
}

void BM_FrameGrab1080p(benchmark::State& state) {
    std::wstring video = W(Video());
    for (auto _ : state) {
        unsigned char* buffer = nullptr;
        long length = 0;
        Util::Draw::GetVedioFrameBuffer(video, 0, &buffer, &length, 60, 50);
        if (length <= 0) {
            state.SkipWithError("no frame");
        }
        delete[] buffer;
    }
}

void BM_FfmpegFrameProcess(benchmark::State& state) {
    std::string out = folder + "ffmpeg.bmp";
    for (auto _ : state) {
        if (!Run({FFMPEG_PROGRAM, "-nostdin", "-y", "-ss", "1", "-i", Video(), "-frames:v", "1",
                  "-s", "60x50", out})) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
    }
}

// Wall-clock time is needed because the work happens in a child process, whose CPU time is not the
// benchmark's own. With three repetitions the reporter ends up holding their median.
BENCHMARK(BM_GetThumBufProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_VipsthumbnailProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_GetThumBufInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_FrameGrab1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_FfmpegFrameProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
    if (!MakeMedia()) {
        std::fprintf(stderr, "bench_thumbs: ffmpeg could not make the test media\n");
        return 1;
    }
    // The names must match the printed ones, suffixes included: changing Repetitions or
    // UseRealTime above changes them, and the ratio would then show as not run. For real_time the
    // ratio is anchor over ours, so 40 ms against 60 ms gives 1.50x and meets the goal of 1.0. The
    // second pair sets no goal and gets no verdict.
    return benchsupport::RunWithRatios(
        argc, argv,
        {{"GetThumBuf vs vipsthumbnail, 12 MP JPEG (process)",
          "BM_GetThumBufProcess/repeats:3/real_time", "BM_VipsthumbnailProcess/repeats:3/real_time",
          "real_time", 1.0},
         {"frame grab vs ffmpeg, 1080p H.264 (in-process)", "BM_FrameGrab1080p/repeats:3/real_time",
          "BM_FfmpegFrameProcess/repeats:3/real_time", "real_time"}});
}
