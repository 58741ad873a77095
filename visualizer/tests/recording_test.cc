// Recording with sound to Windows Media files from the test camera and the
// test microphone, checked with ffprobe and GStreamer's own ASF reader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "camera_fixture.h"
#include "platform/fs.h"

namespace {

using namespace camtest;
using visualizer::kE_POINTER;

class RecordingTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Read by the test cameras on their streaming threads: set before any
        // camera runs.
        static testsupport::TempDir flags;
        unplug_flag_ = flags / "unplug";
        setenv("TABULO_TEST_CAMERA_UNPLUG", unplug_flag_.c_str(), 1);
    }
    void TearDown() override { std::remove(unplug_flag_.c_str()); }

    static inline std::string unplug_flag_;
    testsupport::TempDir dir;
    platform::MessageWindow owner;
};

std::wstring W(const std::string& s) {
    return platform::FromUtf8(s);
}

std::string Contents(const std::string& path) {
    return platform::ReadWholeFile(path).value_or("<missing>");
}

// Messages posted to the owner and events GetEvent hands out, collected for
// `span`: each posted message must stand for one event.
struct Tally {
    int messages = 0;
    std::vector<long> events;
    int Count(long code) const { return int(std::count(events.begin(), events.end(), code)); }
};

Tally Collect(CCameraData& camera, platform::MessageWindow& owner, std::chrono::milliseconds span) {
    Tally t;
    auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
        if (owner.Wait(std::chrono::milliseconds(50))) {
            ++t.messages;
        }
        long code = 0;
        while (camera.GetEvent(&code) == 1) {
            t.events.push_back(code);
        }
    }
    return t;
}

TEST_F(RecordingTest, RecordsVideoAndSoundThenReturnsToPreview) {
    CCameraData camera;
    ASSERT_EQ(camera.StartPreview(&owner), 1);
    const std::string path = dir / "lesson.wmv";
    ASSERT_EQ(camera.StartCapture(W(path)), 1);
    EXPECT_EQ(camera.Stop(0), 1);  // refused while recording: the graph keeps running
    EXPECT_EQ(camera.SetResolution({320, 240}), kE_POINTER);
    EXPECT_EQ(camera.SetDevice(1), kE_POINTER);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_EQ(camera.StopCapture(), 1);

    Probe p = ProbeRecording(path);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.video_codec, "wmv2");
    EXPECT_EQ(p.audio_codec, "wmav2");
    EXPECT_EQ(p.width, 1024);
    EXPECT_EQ(p.height, 768);
    EXPECT_GT(p.duration, 2.5);
    EXPECT_LT(p.duration, 4.5);
    // How many frames a loaded machine encodes in real time is the
    // benchmark's business; here every frame written must decode.
    EXPECT_GT(p.video_frames, 10);
    EXPECT_EQ(DecodeProblems(path), "");

    // Back to preview: photos work again.
    const std::string photo = dir / "after.bmp";
    camera.TakePhoto(W(photo).c_str());
    EXPECT_TRUE(WaitForFile(photo, std::chrono::seconds(5)));
}

TEST_F(RecordingTest, ForcedStopFinishesTheFile) {
    CCameraData camera;
    ASSERT_EQ(camera.StartPreview(&owner), 1);
    const std::string path = dir / "forced.wmv";
    ASSERT_EQ(camera.StartCapture(W(path)), 1);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(camera.Stop(1), 0);
    Probe p = ProbeRecording(path);
    ASSERT_TRUE(p.ok);
    EXPECT_GT(p.duration, 1.5);
    EXPECT_GT(p.video_frames, 5);
    EXPECT_EQ(DecodeProblems(path), "");
    EXPECT_EQ(camera.exit(0), 0);
}

// Every recording ends clean: the muxer's last, short packet must not leave
// readers a packet whose length and padding disagree (a lost last frame).
TEST_F(RecordingTest, EveryRecordingDecodesClean) {
    CCameraData camera;
    ASSERT_EQ(camera.StartPreview(&owner), 1);
    for (int ms : {1300, 2100, 2900}) {
        const std::string path = dir / ("clean-" + std::to_string(ms) + ".wmv");
        ASSERT_EQ(camera.StartCapture(W(path)), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        ASSERT_EQ(camera.StopCapture(), 1);
        EXPECT_EQ(DecodeProblems(path), "") << ms << " ms";
        EXPECT_GT(ProbeRecording(path).video_frames, ms * 30 / 1000 / 4) << ms << " ms";
    }
}

// A recording finished by Stop(1) is left alone by everything after it: the
// preview that runs again and the next recording, which goes to its own path.
TEST_F(RecordingTest, FinishedRecordingIsNeverTouchedAgain) {
    CCameraData camera;
    ASSERT_EQ(camera.StartPreview(&owner), 1);
    const std::string first = dir / "a.wmv";
    const std::string second = dir / "b.wmv";
    ASSERT_EQ(camera.StartCapture(W(first)), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(camera.Stop(1), 0);
    const std::string finished = Contents(first);
    ASSERT_GT(finished.size(), 1000u);

    ASSERT_EQ(camera.Start(&owner), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(Contents(first), finished);
    ASSERT_EQ(camera.StartCapture(W(second)), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(camera.StopCapture(), 1);

    EXPECT_EQ(Contents(first), finished);
    EXPECT_EQ(DecodeProblems(first), "");
    EXPECT_EQ(DecodeProblems(second), "");
    EXPECT_GT(ProbeRecording(second).video_frames, 10);
}

// A StartCapture that fails leaves a file already at the path as it was.
TEST_F(RecordingTest, FailedStartCaptureLeavesAnExistingFileAsItWas) {
    const std::string path = dir / "kept.wmv";
    ASSERT_TRUE(platform::WriteFileAtomically(path, "an earlier lesson"));
    CCameraData camera;
    ASSERT_EQ(camera.StartPreview(&owner), 1);
    std::ofstream(unplug_flag_).put('1');
    Tally lost = Collect(camera, owner, std::chrono::seconds(2));
    ASSERT_EQ(lost.Count(visualizer::kEC_DEVICE_LOST), 1);

    EXPECT_EQ(camera.StartCapture(W(path)), 0);  // the camera is gone: nothing records
    EXPECT_EQ(Contents(path), "an earlier lesson");
    EXPECT_EQ(camera.StartCapture(W(dir.path())), 0);  // a folder is no recording either
    EXPECT_TRUE(platform::IsDirectory(dir.path()));
}

// A path that is a symbolic link: the file it names is replaced by the
// finished recording, the link stays; no temporary file is left behind.
TEST_F(RecordingTest, RecordingThroughALinkReplacesItsTarget) {
    const std::string target = dir / "lessons-target.wmv";
    const std::string link = dir / "lesson-link.wmv";
    ASSERT_TRUE(platform::WriteFileAtomically(target, "old"));
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    CCameraData camera;
    ASSERT_EQ(camera.StartPreview(&owner), 1);
    ASSERT_EQ(camera.StartCapture(W(link)), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ASSERT_EQ(camera.StopCapture(), 1);
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(DecodeProblems(target), "");
    EXPECT_GT(platform::FileSize(target).value_or(0), 1000u);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 2);  // the target and the link
}

// Each graph event reaches the owner once and GetEvent hands out every one,
// also across the graph rebuilt by StopCapture; one unplugged camera is one
// event, and rebuilding while it is gone adds none.
TEST_F(RecordingTest, EachEventReachesTheOwnerOnce) {
    CCameraData camera;
    ASSERT_EQ(camera.StartPreview(&owner), 1);
    ASSERT_EQ(camera.StartCapture(W(dir / "events.wmv")), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_EQ(camera.StopCapture(), 1);
    Tally finished = Collect(camera, owner, std::chrono::milliseconds(500));
    EXPECT_EQ(finished.messages, int(finished.events.size()));
    EXPECT_EQ(finished.Count(visualizer::kEC_COMPLETE), 1);

    std::ofstream(unplug_flag_).put('1');
    Tally lost = Collect(camera, owner, std::chrono::seconds(2));
    EXPECT_EQ(lost.messages, int(lost.events.size()));
    EXPECT_EQ(lost.events, std::vector<long>{visualizer::kEC_DEVICE_LOST});

    camera.exit(0);
    camera.StartPreview(&owner);  // still unplugged
    Tally rebuilt = Collect(camera, owner, std::chrono::seconds(1));
    EXPECT_EQ(rebuilt.messages, 0);
    EXPECT_TRUE(rebuilt.events.empty());
}

TEST_F(RecordingTest, WithoutPreviewNothingIsRecorded) {
    CCameraData camera;
    const std::string path = dir / "never.wmv";
    EXPECT_EQ(camera.StartCapture(W(path)), 1);
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);
}

TEST_F(RecordingTest, PathThatCannotBeCreatedFailsAndPreviewGoesOn) {
    CCameraData camera;
    ASSERT_EQ(camera.StartPreview(&owner), 1);
    EXPECT_EQ(camera.StartCapture(L"/nonexistent-folder/x.wmv"), 0);
    EXPECT_EQ(camera.StartCapture(L""), 0);
    const std::string photo = dir / "still.bmp";
    camera.TakePhoto(W(photo).c_str());
    EXPECT_TRUE(WaitForFile(photo, std::chrono::seconds(5)));
    EXPECT_EQ(camera.Stop(0), 0);  // not recording
}

TEST_F(RecordingTest, VanishedCameraIsReportedAndTheRecordingStaysPlayable) {
    CCameraData camera;
    ASSERT_EQ(camera.StartPreview(&owner), 1);
    const std::string path = dir / "unplugged.wmv";
    ASSERT_EQ(camera.StartCapture(W(path)), 1);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::ofstream(unplug_flag_).put('1');

    auto message = owner.Wait(std::chrono::seconds(10));
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->message, visualizer::kWM_GRAPHNOTIFY);
    EXPECT_EQ(message->wparam, 0u);
    EXPECT_EQ(message->lparam, 0);
    // The device's loss, then the end of the streams once the file is done.
    bool lost = false;
    bool complete = false;
    // Generous: a loaded machine (or ThreadSanitizer) encodes what is queued
    // slowly before the file is finished.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!complete && std::chrono::steady_clock::now() < until) {
        long code = 0;
        if (camera.GetEvent(&code) == 1) {
            lost |= code == visualizer::kEC_DEVICE_LOST;
            complete |= code == visualizer::kEC_COMPLETE;
        } else {
            owner.Wait(std::chrono::milliseconds(200));
        }
    }
    EXPECT_TRUE(lost);
    EXPECT_TRUE(complete);
    Probe p = ProbeRecording(path);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.video_codec, "wmv2");
    EXPECT_EQ(p.audio_codec, "wmav2");
    EXPECT_GT(p.duration, 1.0);
    EXPECT_GT(p.video_frames, 5);
    EXPECT_EQ(DecodeProblems(path), "");

    // The host stops; with the camera back, the preview runs again.
    EXPECT_EQ(camera.Stop(1), 0);
    std::remove(unplug_flag_.c_str());
    EXPECT_EQ(camera.exit(0), 0);
    EXPECT_EQ(camera.StartPreview(&owner), 1);
}

TEST_F(RecordingTest, VanishedCameraStopsThePreview) {
    CCameraData camera;
    ASSERT_EQ(camera.StartPreview(&owner), 1);
    std::ofstream(unplug_flag_).put('1');
    auto message = owner.Wait(std::chrono::seconds(10));
    ASSERT_TRUE(message.has_value());
    long code = 0;
    ASSERT_EQ(camera.GetEvent(&code), 1);
    EXPECT_EQ(code, visualizer::kEC_DEVICE_LOST);
    EXPECT_EQ(camera.Stop(0), 0);
}

}  // namespace

// Cameras come and go while the camera object lives.
class PlugTest : public RecordingTest {
  protected:
    static void SetUpTestSuite() {
        RecordingTest::SetUpTestSuite();
        static testsupport::TempDir flags;
        spare_flag_ = flags / "spare";
        setenv("TABULO_TEST_CAMERA_SPARE", spare_flag_.c_str(), 1);
    }
    void TearDown() override {
        RecordingTest::TearDown();
        std::remove(spare_flag_.c_str());
    }
    static std::vector<std::wstring> Names(CCameraData& camera) {
        std::vector<std::wstring> names;
        camera.GetDeviceList(names);
        return names;
    }
    // Waits until the device list is `want`.
    static bool ListBecomes(CCameraData& camera, const std::vector<std::wstring>& want) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (Names(camera) != want && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return Names(camera) == want;
    }
    static inline std::string spare_flag_;
};

TEST_F(PlugTest, CameraPluggedInWhileRunningIsListedAndUnpluggedIsNot) {
    CCameraData camera;
    ASSERT_EQ(Names(camera), (std::vector<std::wstring>{kTestCamera, kDocumentCamera}));
    ASSERT_EQ(camera.StartPreview(&owner), 1);
    std::ofstream(spare_flag_).put('\n');
    ASSERT_TRUE(ListBecomes(camera, {kTestCamera, kDocumentCamera, L"Tabulo Spare Camera"}));
    EXPECT_EQ(camera.SetDevice(2), 0);  // it shows pictures
    const std::string photo = dir / "spare.bmp";
    camera.TakePhoto(W(photo).c_str());
    EXPECT_TRUE(WaitForFile(photo, std::chrono::seconds(5)));

    // Another camera unplugged leaves the list; the current one keeps its index.
    std::ofstream(unplug_flag_) << "Tabulo Document Camera\n";
    ASSERT_TRUE(ListBecomes(camera, {kTestCamera, L"Tabulo Spare Camera"}));
    EXPECT_EQ(camera.GetCurDevIndex(), 1);
}

TEST_F(PlugTest, ReturningCameraRestartsThePreviewAndSaysSo) {
    CCameraData camera;
    ASSERT_EQ(camera.StartPreview(&owner), 1);
    std::ofstream(unplug_flag_) << "Tabulo Test Camera\n";

    // Each event with its parameters; every message posted stands for one.
    std::vector<std::pair<long, long>> events;
    int messages = 0;
    auto collect_until = [&](long code, long param2) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            if (owner.Wait(std::chrono::milliseconds(50))) {
                ++messages;
            }
            long c = 0, p1 = 0, p2 = 0;
            while (camera.GetEvent(&c, &p1, &p2) == 1) {
                events.push_back({c, p2});
            }
            if (std::count(events.begin(), events.end(), std::pair{code, param2}) > 0) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(collect_until(visualizer::kEC_DEVICE_LOST, 0));
    EXPECT_EQ(Names(camera), (std::vector<std::wstring>{kTestCamera, kDocumentCamera}));
    // Out long enough for the device monitor to see it gone (the test devices
    // are looked at every 50 ms; the camera's own frames fail sooner).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::remove(unplug_flag_.c_str());
    ASSERT_TRUE(collect_until(visualizer::kEC_DEVICE_LOST, 1));  // available again
    EXPECT_EQ(events, (std::vector<std::pair<long, long>>{{visualizer::kEC_DEVICE_LOST, 0},
                                                          {visualizer::kEC_DEVICE_LOST, 1}}));
    EXPECT_EQ(messages, 2);

    // The preview runs again by itself: the next frame makes a photo.
    const std::string photo = dir / "back.bmp";
    camera.TakePhoto(W(photo).c_str());
    EXPECT_TRUE(WaitForFile(photo, std::chrono::seconds(5)));
    EXPECT_EQ(camera.GetCurDevIndex(), 0);
}
