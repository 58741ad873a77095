// Recording with sound to Windows Media files from the test camera and the
// test microphone, checked with ffprobe and GStreamer's own ASF reader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "camera_fixture.h"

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
    EXPECT_NEAR(GstDecodedFrames(path), p.video_frames, 2);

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
    EXPECT_EQ(camera.exit(0), 0);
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
    EXPECT_NEAR(GstDecodedFrames(path), p.video_frames, 2);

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
