// Speech as played: the test audio sink (autoaudiosink picks it) records
// every sample that reaches it, at the pace of the clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "speak_fixture.h"

namespace speaktest {
namespace {

using namespace std::chrono_literals;

// About four seconds of speech.
constexpr wchar_t kLongText[] =
    L"The quick brown fox jumps over the lazy dog, and then it runs all the way "
    L"back home across the wide green field.";
// The tests that use this text check that its reference is longer than half a second (11025
// samples), or that it differs between voices, before they compare played lengths with it.
constexpr wchar_t kShortText[] = L"Good morning, class.";

using Playback = SpeakTest;

TEST_F(Playback, SpeaksAsynchronouslyWhatTheEngineSynthesises) {
    ASSERT_EQ(init_result_, 0);
    // The reference is made at volume 100 while playback runs at 99. That does no harm, because
    // the two are compared by sample count and not by value.
    auto reference = Reference(kShortText, kEnglishGirl, 100);
    ASSERT_GT(reference.size(), kRate / 2);

    speaker_->SetVolume(99);
    // Taken before Speak, so the same instant serves both the upper bound on the call itself and
    // the lower bound on the whole playback below.
    auto start = std::chrono::steady_clock::now();
    speaker_->Speak(kShortText, kEnglishGirl);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms) << "Speak returns at once";
    // Fewer samples than the reference means the speech was still under way when Speak came back.
    EXPECT_LT(PlayedCount(), reference.size());
    ASSERT_TRUE(speaker_->WaitUntilDone(10000));
    auto played = Played();
    // Every sample arrives, in real time.
    EXPECT_TRUE(SameLength(played.size(), reference.size()));
    // The lower bound is the playing time less 100 ms: 22050 samples need at least 900 ms. The
    // arithmetic is unsigned, so it relies on at least 2205 samples having been played.
    EXPECT_GT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(played.size() * 1000 / kRate - 100));
    EXPECT_GT(Rms(played), 500);
}

// A device that plays 48000 samples a second only: the speech reaches it
// resampled, whole and in real time.
class PlaybackAtTheDevicesRate : public SpeakTest {
  protected:
    // SetUp calls this before Init, so the rate is already in the environment when the speech
    // object restarts.
    void BeforeStart() override { setenv("TABULO_TEST_SINK_RATE", "48000", 1); }
    // The base class releases the speech object first. The variable is then removed, since it
    // would otherwise stay set for later tests in the same process.
    void TearDown() override {
        SpeakTest::TearDown();
        unsetenv("TABULO_TEST_SINK_RATE");
    }
};

TEST_F(PlaybackAtTheDevicesRate, SpeechIsResampledForTheDevice) {
    ASSERT_EQ(init_result_, 0);
    auto reference = Reference(kShortText, kEnglishGirl, 100);
    ASSERT_GT(reference.size(), kRate / 2);
    speaker_->SetVolume(99);
    speaker_->Speak(kShortText, kEnglishGirl);
    ASSERT_TRUE(speaker_->WaitUntilDone(10000));

    std::string wav = testsupport::ReadFile(SinkFile());
    ASSERT_GT(wav.size(), 44u);
    uint32_t rate = 0;
    // Bytes 24 to 27 of the header hold the sample rate, lowest byte first, so the loop runs from
    // the highest down. 48000 is 0xBB80: rate stays 0 for two steps, becomes 0xBB, then 0xBB80.
    // The cast to unsigned char keeps bytes above 0x7F from being sign-extended.
    for (int i = 3; i >= 0; --i) {
        rate = (rate << 8) | static_cast<unsigned char>(wav[24 + i]);
    }
    EXPECT_EQ(rate, 48000u);
    // A reference of 22050 samples calls for 48000 here, within 270. Multiplying before dividing
    // keeps the fraction of the ratio.
    EXPECT_TRUE(SameLength(PlayedCount(), reference.size() * 48000 / kRate));
    EXPECT_GT(Rms(Played()), 500);
}

TEST_F(Playback, GenderPicksTheDefaultVoice) {
    ASSERT_EQ(init_result_, 0);
    std::wstring boy = L"English (America)", girl = L"English (America) female";
    speaker_->SetDefaultBoySpeeker(boy);
    speaker_->SetDefaultGirlSpeeker(girl);
    // The voices are told apart by length alone, so the two references must differ for the checks
    // below to mean anything.
    auto boy_reference = Reference(kShortText, kEnglishBoy);
    auto girl_reference = Reference(kShortText, kEnglishGirl);
    ASSERT_NE(boy_reference.size(), girl_reference.size());

    // Queued ahead of a valid request on purpose: if it were spoken, its samples would push the
    // count past the boy reference.
    speaker_->Speak(kShortText, 2);  // no such gender
    speaker_->Speak(kShortText, 1);
    ASSERT_TRUE(speaker_->WaitUntilDone(10000));
    EXPECT_TRUE(SameLength(PlayedCount(), boy_reference.size()));
    speaker_->Speak(kShortText, 0);
    ASSERT_TRUE(speaker_->WaitUntilDone(10000));
    // The recording grows over the whole test, so the second check expects the boy's samples plus
    // the girl's.
    EXPECT_TRUE(SameLength(PlayedCount(), boy_reference.size() + girl_reference.size()));
}

TEST_F(Playback, ChineseTextIsSpokenByAChineseVoice) {
    ASSERT_EQ(init_result_, 0);
    const wchar_t* text =
        L"\u540c\u5b66\u4eec\u597d\uff0c\u73b0\u5728\u5f00\u59cb\u4e0a\u8bfe\u3002";
    // The same text goes through both voices. Their lengths must differ, because the length is
    // what shows which voice played it.
    auto mandarin = Reference(text, kMandarinGirl);
    auto english = Reference(text, kEnglishGirl);
    ASSERT_GT(mandarin.size(), kRate / 2);
    ASSERT_NE(mandarin.size(), english.size());
    speaker_->Speak(text, 0);  // the default girl voice is the Mandarin one
    ASSERT_TRUE(speaker_->WaitUntilDone(15000));
    EXPECT_TRUE(SameLength(PlayedCount(), mandarin.size()));
    EXPECT_GT(Rms(Played()), 300);
}

TEST_F(Playback, PauseHoldsTheOutputAndStartResumesWhereItHeld) {
    ASSERT_EQ(init_result_, 0);
    auto reference = Reference(kLongText, kEnglishBoy);
    speaker_->Speak(kLongText, kEnglishBoy);
    // Waiting for 11025 recorded samples, not for a fixed time, makes sure Pause lands in the
    // middle of audible speech.
    ASSERT_TRUE(WaitForPlayed(kRate / 2));
    speaker_->Pause();
    // What was under way when Pause came may still land; then nothing.
    std::this_thread::sleep_for(60ms);
    // The baseline for both later checks: the count must hardly move from here while paused, and
    // must grow from here after Start.
    size_t held = PlayedCount();
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(PlayedCount() - held, kRate / 50) << "more than one 20 ms block while paused";
    // At least a second of speech must still be due; otherwise the silence could come from the
    // text having ended and not from Pause.
    EXPECT_LT(held, reference.size() - kRate);
    // Held speech counts as unfinished, so the wait times out and returns false.
    EXPECT_FALSE(speaker_->WaitUntilDone(100));

    speaker_->Start();
    ASSERT_TRUE(WaitForPlayed(held + kRate / 4, 2s)) << "speech resumes";
    ASSERT_TRUE(speaker_->WaitUntilDone(15000));
    // Nothing lost and nothing repeated: the synthesised samples.
    EXPECT_TRUE(SameLength(PlayedCount(), reference.size()));
}

TEST_F(Playback, StopDropsQueuedAndCurrentSpeechAtOnce) {
    ASSERT_EQ(init_result_, 0);
    auto reference = Reference(kLongText, kEnglishBoy);
    speaker_->Speak(kLongText, kEnglishBoy);
    // A second utterance is queued so that Stop has both a current and a waiting one to drop.
    speaker_->Speak(kLongText, kEnglishBoy);
    ASSERT_TRUE(WaitForPlayed(kRate / 2));
    speaker_->Stop();
    std::this_thread::sleep_for(30ms);
    size_t stopped = PlayedCount();
    std::this_thread::sleep_for(400ms);
    // Exact equality over 400 ms: once the 30 ms of settling have passed, not one further sample
    // may arrive.
    EXPECT_EQ(PlayedCount(), stopped);
    EXPECT_LT(stopped, reference.size());
    // With the queue dropped there is nothing left to wait for, so this returns true within 100
    // ms.
    EXPECT_TRUE(speaker_->WaitUntilDone(100));

    // Stop while paused: the held speech is dropped, the voice stays paused.
    speaker_->Speak(kLongText, kEnglishBoy);
    ASSERT_TRUE(WaitForPlayed(stopped + kRate / 4));
    speaker_->Pause();
    speaker_->Stop();
    speaker_->Start();
    std::this_thread::sleep_for(300ms);
    size_t after = PlayedCount();
    EXPECT_LT(after, stopped + reference.size() / 2);

    // The voice speaks again afterwards.
    auto short_reference = Reference(kShortText, kEnglishBoy);
    speaker_->Speak(kShortText, kEnglishBoy);
    ASSERT_TRUE(speaker_->WaitUntilDone(10000));
    // Only the short text may be added after the last count. Held speech that had survived Stop
    // would show up here as extra samples.
    EXPECT_TRUE(SameLength(PlayedCount() - after, short_reference.size()));
}

TEST_F(Playback, VolumeAndRateAreHeard) {
    ASSERT_EQ(init_result_, 0);
    speaker_->SetVolume(90);
    speaker_->Speak(kShortText, kEnglishBoy);
    ASSERT_TRUE(speaker_->WaitUntilDone(10000));
    auto loud = Played();
    speaker_->SetVolume(10);
    speaker_->Speak(kShortText, kEnglishBoy);
    ASSERT_TRUE(speaker_->WaitUntilDone(10000));
    // The recording now holds both utterances one after the other, so the quiet one is what
    // follows the first loud.size() samples. The span points into this vector, which must outlive
    // it.
    auto both = Played();
    std::span<const int16_t> quiet(both.begin() + static_cast<long>(loud.size()), both.end());
    ASSERT_TRUE(SameLength(quiet.size(), loud.size()));
    // 90 against 10 is 9^(1/0.6), about 39 times the amplitude.
    EXPECT_GT(Rms(loud), 20 * Rms(quiet));
    // Silence would also satisfy the ratio check above, so volume 10 must leave some signal.
    EXPECT_GT(Rms(quiet), 0);

    speaker_->SetVolume(50);
    speaker_->SetRate(-9);
    speaker_->Speak(kShortText, kEnglishBoy);
    ASSERT_TRUE(speaker_->WaitUntilDone(15000));
    // Each length is the total count less everything played before it, so every new utterance here
    // has to subtract all earlier ones.
    size_t slow = PlayedCount() - both.size();
    speaker_->SetRate(9);
    speaker_->Speak(kShortText, kEnglishBoy);
    ASSERT_TRUE(speaker_->WaitUntilDone(10000));
    size_t fast = PlayedCount() - both.size() - slow;
    EXPECT_GT(slow, 3 * fast) << "slow " << slow << " fast " << fast;
    // SetRate is not stored; SetReadSpeed is, and is heard as the rate too.
    EXPECT_EQ(speaker_->GetReadSpeed(), 0);
    EXPECT_EQ(Setting("ReadSpeed"), "0");
    speaker_->SetReadSpeed(static_cast<emReadSpeed>(-9));
    EXPECT_EQ(Setting("ReadSpeed"), "-9");
    speaker_->Speak(kShortText, kEnglishBoy);
    ASSERT_TRUE(speaker_->WaitUntilDone(15000));
    // SetRate(9) was the last rate set, so a length equal to the slow one shows that SetReadSpeed
    // replaced it.
    size_t read_speed = PlayedCount() - both.size() - slow - fast;
    EXPECT_TRUE(SameLength(read_speed, slow));
}

TEST_F(Playback, BadInputSpeaksNothingOrIsReplaced) {
    ASSERT_EQ(init_result_, 0);
    speaker_->Speak(nullptr, 0);
    speaker_->Speak(L"", 1);
    speaker_->Speak(nullptr, kEnglishBoy);
    speaker_->Speak(L"", kEnglishBoy);
    speaker_->Speak(kShortText, kRoot + L"No Such Voice");
    speaker_->Speak(kShortText, L"");
    speaker_->Speak(kShortText, 7);
    // None of the seven requests may leave the queue waiting. The short sleep after it gives stray
    // samples time to reach the file before the count must be exactly 0.
    ASSERT_TRUE(speaker_->WaitUntilDone(5000));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(PlayedCount(), 0u);

    // Lone surrogates become replacement characters; the rest is spoken.
    std::wstring broken = L"one ";
    // These values are appended as numbers because a string literal cannot name a surrogate as a
    // universal character. 0x110000 lies one past the last Unicode code point and needs a wchar_t
    // wider than 16 bits.
    broken += wchar_t(0xD800);
    broken += L" two ";
    broken += wchar_t(0xDFFF);
    broken += wchar_t(0x110000);
    broken += L" three";
    speaker_->Speak(broken.c_str(), kEnglishBoy);
    ASSERT_TRUE(speaker_->WaitUntilDone(10000));
    EXPECT_GT(PlayedCount(), kRate / 2);
}

TEST_F(Playback, LongTextIsCutAt3023Characters) {
    ASSERT_EQ(init_result_, 0);
    // 3023 characters of which only the first words are spoken, then more
    // words that lie beyond the speaking buffer.
    std::wstring text = kShortText;
    // The text has 20 characters, so 3003 spaces are added and the next word starts at index 3023,
    // the first position past the cut.
    text.resize(3023, L' ');
    text += L"These words are never spoken. ";
    text += std::wstring(20000, L'x');
    auto reference = Reference(kShortText, kEnglishBoy);
    speaker_->Speak(text.c_str(), kEnglishBoy);
    ASSERT_TRUE(speaker_->WaitUntilDone(10000));
    // The padding adds no speech, so a match with the short text alone proves that nothing after
    // the cut was spoken.
    EXPECT_TRUE(SameLength(PlayedCount(), reference.size()));
}

}  // namespace
}  // namespace speaktest
