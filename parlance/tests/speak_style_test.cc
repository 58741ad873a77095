// What programs add beyond the host's interface: voices found as espeak-ng's
// -v finds them, and words per minute, pitch and SSML, heard both in WAV
// files and through the audio output.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "speak_fixture.h"

namespace speaktest {
namespace {

// Shared by the tests that compare lengths or pitch, so that a difference comes from the voice or
// the style and not from the words.
constexpr wchar_t kText[] = L"Which voice is this? It is the voice of the test.";

// The median pitch period, in samples, of the voiced frames: for each 30 ms
// frame loud enough to be voiced, the lag (60..400 Hz) of the strongest
// autocorrelation.
double MedianPeriod(const std::vector<int16_t>& samples) {
    // 661 samples at 22050 a second.
    constexpr size_t kFrame = kRate * 30 / 1000;
    // The period is the rate divided by the pitch: 22050 / 400 gives 55 samples and 22050 / 60
    // gives 367.
    constexpr size_t kMinLag = kRate / 400, kMaxLag = kRate / 60;
    std::vector<size_t> lags;
    // The frame is compared with samples up to kMaxLag beyond it, so the bound keeps at + i + lag
    // inside the vector. Input too short for that has no frames and gives 0.
    for (size_t at = 0; at + kFrame + kMaxLag < samples.size(); at += kFrame) {
        std::span<const int16_t> frame(samples.data() + at, kFrame);
        if (Rms(frame) < 1000) {
            continue;
        }
        double best = 0;
        size_t best_lag = 0;
        // The best sum starts at 0 and only a larger one replaces it, so a frame without positive
        // correlation keeps best_lag at 0 and is left out. On a tie the shorter lag stays.
        for (size_t lag = kMinLag; lag <= kMaxLag; ++lag) {
            double sum = 0;
            for (size_t i = 0; i < kFrame; ++i) {
                // Summed as double, since a single product can reach about a billion and a few of
                // them would overflow an int.
                sum += static_cast<double>(samples[at + i]) * samples[at + i + lag];
            }
            if (sum > best) {
                best = sum;
                best_lag = lag;
            }
        }
        if (best_lag != 0) {
            lags.push_back(best_lag);
        }
    }
    if (lags.empty()) {
        return 0;
    }
    // Only the middle element has to be in its sorted place. With an even count it is the upper of
    // the two: index 2 of 4.
    std::nth_element(lags.begin(), lags.begin() + static_cast<long>(lags.size() / 2), lags.end());
    return static_cast<double>(lags[lags.size() / 2]);
}

// Synthesises in memory at volume 100 and rate 0, then skips the 44-byte header and joins each
// pair of bytes, low byte first. A failed call is reported but does not stop the test.
std::vector<int16_t> Synthesize(CVoiceSpeak* speaker, const wchar_t* text,
                                const std::wstring& voice, const parlance::SpeechStyle& style) {
    std::string wav;
    EXPECT_EQ(speaker->SpeakToWave(text, voice, 100, 0, wav, style), 0);
    std::vector<int16_t> samples;
    for (size_t i = 44; i + 1 < wav.size(); i += 2) {
        samples.push_back(static_cast<int16_t>(static_cast<unsigned char>(wav[i]) |
                                               (static_cast<unsigned char>(wav[i + 1]) << 8)));
    }
    return samples;
}

using Style = SpeakTest;

TEST_F(Style, VoicesAreFoundAsEspeakFindsThem) {
    ASSERT_EQ(init_result_, 0);
    struct Case {
        const wchar_t* spec;
        std::wstring path;  // empty: not found
    };
    const Case cases[] = {
        {L"English (America)", kEnglishBoy},
        {L"en-us", kEnglishBoy},
        {L"EN-US", kEnglishBoy},
        {L"gmw/en-US", kEnglishBoy},
        {L"en-us+f3", kEnglishGirl},
        {L"cmn", kMandarinBoy},
        {L"zh", kMandarinBoy},  // espeak-ng's first choice for Chinese
        {L"cmn+f3", kMandarinGirl},
        {L"en-us+klatt", kRoot + L"English (America) +klatt"},
        {L"en+nosuch", L""},
        {L"nosuch", L""},
        {L"mb/mb-en1", L""},  // mbrola voices are not offered
        {L"en+../f3", L""},
        {L"en+", L""},
        {L"", L""},
    };
    for (const auto& c : cases) {
        std::wstring path = L"unchanged";
        bool found = speaker_->FindVoice(c.spec, path);
        EXPECT_EQ(found, !c.path.empty()) << platform::ToUtf8(c.spec);
        // A failed search must leave the path as it was, not empty it.
        EXPECT_EQ(path, c.path.empty() ? L"unchanged" : c.path) << platform::ToUtf8(c.spec);
    }
    // A voice with another variant speaks, differently, and stays unlisted.
    std::wstring klatt;
    ASSERT_TRUE(speaker_->FindVoice(L"en-us+klatt", klatt));
    auto plain = Synthesize(speaker_, kText, kEnglishBoy, {});
    auto other = Synthesize(speaker_, kText, klatt, {});
    EXPECT_GT(other.size(), kRate);
    // Compares the samples themselves, so the variant must change the sound.
    EXPECT_NE(plain, other);
    std::list<st_SpeakInf> voices;
    speaker_->GetSpeakInfList(voices);
    EXPECT_TRUE(std::none_of(voices.begin(), voices.end(),
                             [&](const st_SpeakInf& v) { return v.strPath == klatt; }));
}

TEST_F(Style, VoiceInfoNamesTheLanguagesAndTheEspeakVoice) {
    ASSERT_EQ(init_result_, 0);
    std::vector<parlance::VoiceInfo> voices;
    speaker_->GetVoiceInfoList(voices);
    std::list<st_SpeakInf> list;
    speaker_->GetSpeakInfList(list);
    // Both lists describe the same voices, so they must be equally long.
    ASSERT_EQ(voices.size(), list.size());
    auto girl = std::find_if(voices.begin(), voices.end(),
                             [](const auto& v) { return v.path == kEnglishGirl; });
    ASSERT_NE(girl, voices.end());
    EXPECT_EQ(girl->espeakVoice, "gmw/en-US+f3");
    // Must be fatal: front() on an empty vector is undefined.
    ASSERT_FALSE(girl->languages.empty());
    EXPECT_EQ(girl->languages.front(), "en-us");
    EXPECT_TRUE(girl->female);
    auto mandarin = std::find_if(voices.begin(), voices.end(),
                                 [](const auto& v) { return v.path == kMandarinBoy; });
    ASSERT_NE(mandarin, voices.end());
    EXPECT_TRUE(mandarin->chinese);
    EXPECT_EQ(mandarin->languages.front(), "cmn");
}

TEST_F(Style, PitchWordsPerMinuteAndSsmlAreHeardInFiles) {
    ASSERT_EQ(init_result_, 0);
    auto normal = Synthesize(speaker_, kText, kEnglishBoy, {});
    // The first field stays 0 in both styles, so only the pitch differs between them.
    auto low = Synthesize(speaker_, kText, kEnglishBoy, {0, 10, false});
    auto high = Synthesize(speaker_, kText, kEnglishBoy, {0, 90, false});
    // A lower pitch has a longer period, so the low voice must give the larger number.
    // MedianPeriod returns 0 when it finds no voiced frame, which the check below rules out before
    // the ratio is tested.
    double low_period = MedianPeriod(low), high_period = MedianPeriod(high);
    ASSERT_GT(high_period, 0);
    // espeak-ng's pitch 10 against 90 is well over a fifth lower.
    EXPECT_GT(low_period, 1.3 * high_period) << low_period << " against " << high_period;

    auto slow = Synthesize(speaker_, kText, kEnglishBoy, {100, 50, false});
    auto fast = Synthesize(speaker_, kText, kEnglishBoy, {400, 50, false});
    // The speeds are a factor of four apart, but only a factor of two in length is required.
    EXPECT_GT(slow.size(), 2 * fast.size());
    EXPECT_LT(fast.size(), normal.size());
    // Beyond the range: the nearest end.
    EXPECT_EQ(Synthesize(speaker_, kText, kEnglishBoy, {2000, 50, false}).size(),
              Synthesize(speaker_, kText, kEnglishBoy, {525, 50, false}).size());

    const wchar_t markup[] = L"<speak>Which voice <break time=\"2s\"/> is this?</speak>";
    auto read = Synthesize(speaker_, markup, kEnglishBoy, {0, 50, true});
    auto plain = Synthesize(speaker_, L"Which voice is this?", kEnglishBoy, {});
    // The words are the same, so the extra length is the break: two seconds are 44100 samples,
    // less 2205 for variation.
    EXPECT_GT(read.size(), plain.size() + 2 * kRate - kRate / 10);
}

TEST_F(Style, TheSessionStyleIsHeardThroughTheOutput) {
    ASSERT_EQ(init_result_, 0);
    // The same volume that Synthesize uses for the reference.
    speaker_->SetSessionVolume(100);
    speaker_->SetSessionStyle({400, 90, false});
    speaker_->Speak(kText, kEnglishBoy);
    ASSERT_TRUE(speaker_->WaitUntilDone(10000));
    auto played = Played();
    // The style is passed explicitly here, so a matching length shows that Speak took it from the
    // session.
    auto reference = Synthesize(speaker_, kText, kEnglishBoy, {400, 90, false});
    EXPECT_TRUE(SameLength(played.size(), reference.size()));
    // Back to the rate and the voice's own pitch.
    speaker_->SetSessionStyle({});
    speaker_->Speak(kText, kEnglishBoy);
    ASSERT_TRUE(speaker_->WaitUntilDone(10000));
    auto normal = Synthesize(speaker_, kText, kEnglishBoy, {});
    // The recording still begins with the fast utterance, so its length is subtracted first.
    EXPECT_TRUE(SameLength(PlayedCount() - played.size(), normal.size()));
}

}  // namespace
}  // namespace speaktest
