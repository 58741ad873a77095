// What the synthesis tests share: a fresh installation folder (TABULO_HOME)
// and a recording file for the test audio sink, set up before the speech
// object (re)starts, and helpers that read what the sink recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "parlance/VoiceSpeak.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "testsupport/temp_dir.h"

namespace speaktest {

inline const std::wstring kRoot =
    L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\";
inline const std::wstring kEnglishBoy = kRoot + L"English (America)";
inline const std::wstring kEnglishGirl = kRoot + L"English (America) female";
inline const std::wstring kMandarinBoy = kRoot + L"Chinese (Mandarin, latin as English)";
inline const std::wstring kMandarinGirl = kRoot + L"Chinese (Mandarin, latin as English) female";

// The samples of a 16-bit WAV file (data after the 44-byte header).
inline std::vector<int16_t> WavSamples(const std::string& path) {
    std::string bytes = testsupport::ReadFile(path);
    std::vector<int16_t> samples;
    for (size_t i = 44; i + 1 < bytes.size(); i += 2) {
        samples.push_back(static_cast<int16_t>(static_cast<unsigned char>(bytes[i]) |
                                               (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return samples;
}

inline double Rms(std::span<const int16_t> samples) {
    if (samples.empty()) {
        return 0;
    }
    double sum = 0;
    for (int16_t s : samples) {
        sum += static_cast<double>(s) * s;
    }
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

// espeak-ng's output for one text varies by a few milliseconds from run to
// run (its voice source carries state from one text to the next), so
// lengths are compared within 0.5 %.
inline ::testing::AssertionResult SameLength(size_t played, size_t expected) {
    size_t tolerance = 30 + expected / 200;
    size_t diff = played > expected ? played - expected : expected - played;
    if (diff <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << played << " samples where " << expected << " (within " << tolerance << ") were due";
}

class SpeakTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(home_ / "Locale");
        setenv("TABULO_HOME", home_.path().c_str(), 1);
        setenv("TABULO_TEST_SINK_FILE", SinkFile().c_str(), 1);
        BeforeStart();
        // The object lives for the process: Init restarts it with this
        // test's folder and recording (also when the test runs in a longer run).
        speaker_ = CVoiceSpeak::GetInstance();
        init_result_ = speaker_->Init();
    }

    void TearDown() override {
        if (speaker_ != nullptr) {
            speaker_->Stop();
            speaker_->Start();
            speaker_->Release();
        }
    }

    // Runs before the object starts (to change the settings file, say).
    virtual void BeforeStart() {}

    std::string SinkFile() const { return home_ / "played.wav"; }
    std::string ConfigFile() const { return home_ / "Locale/SystemConfig.ini"; }
    std::string Setting(const char* key) const {
        return platform::ReadProfileValue(ConfigFile(), "Speeker", key).value_or("(missing)");
    }

    // What the sink has played so far.
    std::vector<int16_t> Played() const { return WavSamples(SinkFile()); }
    size_t PlayedCount() const {
        auto size =
            std::filesystem::exists(SinkFile()) ? std::filesystem::file_size(SinkFile()) : 0;
        return size > 44 ? (size - 44) / 2 : 0;
    }
    // Waits until at least `count` samples were played; false on timeout.
    bool WaitForPlayed(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (PlayedCount() < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // The same text synthesised straight into a file, for comparison.
    std::vector<int16_t> Reference(const wchar_t* text, const std::wstring& voice, int volume = 50,
                                   int rate = 0) {
        std::string file = home_ / "reference.wav";
        std::filesystem::remove(file);
        EXPECT_EQ(speaker_->SpeakToWaveFile(text, voice, volume, rate, platform::FromUtf8(file)),
                  0);
        return WavSamples(file);
    }

    testsupport::TempDir home_;
    CVoiceSpeak* speaker_ = nullptr;
    long init_result_ = -1;
};

// 22050 samples a second.
constexpr size_t kRate = 22050;

}  // namespace speaktest
