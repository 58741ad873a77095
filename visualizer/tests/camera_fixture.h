// Shared pieces of the camera tests: the test devices' known facts, a host
// window, bitmap reading and recordings checked with ffprobe.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/message_window.h"
#include "platform/text.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "visualizer/CameraData.h"

namespace camtest {

using visualizer::SIZE;

// The test plugin's cameras, as the device monitor lists them (the one named
// "Virtual" is skipped).
inline const wchar_t* kTestCamera = L"Tabulo Test Camera";
inline const wchar_t* kDocumentCamera = L"Tabulo Document Camera";

inline std::string Narrow(const std::wstring& w) {
    return std::string(w.begin(), w.end());
}

// Waits until `path` exists (a photo renamed into place).
inline bool WaitForFile(const std::string& path, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    struct stat st;
    while (std::chrono::steady_clock::now() < until) {
        if (stat(path.c_str(), &st) == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return stat(path.c_str(), &st) == 0;
}

inline uint32_t U32(const std::string& b, size_t at) {
    return uint8_t(b[at]) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}

inline uint16_t U16(const std::string& b, size_t at) {
    return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8);
}

// What ffprobe says about a recording.
struct Probe {
    bool ok = false;
    std::string video_codec;
    std::string audio_codec;
    int width = 0;
    int height = 0;
    double duration = 0;
    long video_frames = 0;
};

inline std::string Field(const std::string& text, const std::string& key) {
    size_t at = text.find(key + "=");
    if (at == std::string::npos) {
        return {};
    }
    at += key.size() + 1;
    return text.substr(at, text.find('\n', at) - at);
}

inline Probe ProbeRecording(const std::string& path) {
    Probe p;
    auto video = e2e::Run({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams",
                           "v:0", "-show_entries", "stream=codec_name,width,height,nb_read_frames",
                           "-show_entries", "format=duration", "-of", "default=nw=1", path});
    auto audio = e2e::Run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "a:0",
                           "-show_entries", "stream=codec_name", "-of", "default=nw=1", path});
    if (video.status != 0 || audio.status != 0) {
        return p;
    }
    p.ok = true;
    p.video_codec = Field(video.out, "codec_name");
    p.audio_codec = Field(audio.out, "codec_name");
    p.width = std::atoi(Field(video.out, "width").c_str());
    p.height = std::atoi(Field(video.out, "height").c_str());
    p.duration = std::atof(Field(video.out, "duration").c_str());
    p.video_frames = std::atol(Field(video.out, "nb_read_frames").c_str());
    return p;
}

// ffmpeg's verdict on a recording: decoding it whole prints nothing (no
// invalid packet, no lost frame, no unknown stream) and succeeds. Empty when
// clean, else what ffmpeg said.
inline std::string DecodeProblems(const std::string& path) {
    auto r =
        e2e::Run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"});
    std::string said = r.out + r.err;
    if (r.status != 0 && said.empty()) {
        said = "ffmpeg exited with " + std::to_string(r.status);
    }
    return said;
}

// Frames GStreamer itself decodes from a recording (its own ASF reader).
inline long GstDecodedFrames(const std::string& path) {
    auto r = e2e::Run({"/usr/bin/gst-launch-1.0", "filesrc", "location=" + path, "!", "decodebin",
                       "!", "videoconvert", "!", "fakesink", "silent=false", "-v"});
    // fakesink reports every buffer it receives as a "chain" line.
    if (r.status != 0) {
        return -1;
    }
    long frames = 0;
    for (size_t at = r.out.find("chain"); at != std::string::npos;
         at = r.out.find("chain", at + 1)) {
        ++frames;
    }
    return frames;
}

}  // namespace camtest
