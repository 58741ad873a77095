// The pure pieces of synthesis: text handed to the engine, and the mapping
// of rate and volume onto the engine.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "speak_espeak.h"

namespace parlance {
namespace {

TEST(SpeakableUtf8, ReplacesWhatIsNotACharacterAndJoinsSurrogatePairs) {
    struct Case {
        const char* what;
        std::wstring text;
        std::string utf8;
    };
    const Case cases[] = {
        {"plain", L"Hi there", "Hi there"},
        {"Chinese", L"\u4f60\u597d", "\xe4\xbd\xa0\xe5\xa5\xbd"},
        {"pair", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, "\xf0\x9f\x98\x80"},
        {"lone high", std::wstring{L'a', wchar_t(0xD800), L'b'},
         "a\xef\xbf\xbd"
         "b"},
        {"lone low", std::wstring{wchar_t(0xDC00), L'b'},
         "\xef\xbf\xbd"
         "b"},
        {"high then high", std::wstring{wchar_t(0xD800), wchar_t(0xD800)},
         "\xef\xbf\xbd\xef\xbf\xbd"},
        {"beyond Unicode", std::wstring{wchar_t(0x110000)}, "\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SpeakableUtf8(c.text.c_str(), 3023), c.utf8) << c.what;
    }
    EXPECT_EQ(SpeakableUtf8(nullptr, 3023), "");
    EXPECT_EQ(SpeakableUtf8(L"", 3023), "");
}

TEST(SpeakableUtf8, ReadsNoMoreThanTheBufferHolds) {
    std::wstring text(5000, L'x');
    EXPECT_EQ(SpeakableUtf8(text.c_str(), 3023), std::string(3023, 'x'));
    // A pair cut by the end of the buffer is not joined with what lies beyond.
    std::wstring cut = std::wstring(3022, L'x') + wchar_t(0xD83D) + wchar_t(0xDE00);
    EXPECT_EQ(SpeakableUtf8(cut.c_str(), 3023), std::string(3022, 'x') + "\xef\xbf\xbd");
}

TEST(RateAndVolume, MapOntoTheEngineInEvenSteps) {
    EXPECT_EQ(WordsPerMinuteForRate(0), 175);
    EXPECT_EQ(WordsPerMinuteForRate(10), 525);
    EXPECT_EQ(WordsPerMinuteForRate(-10), 80);
    EXPECT_EQ(WordsPerMinuteForRate(40), 525);
    EXPECT_EQ(WordsPerMinuteForRate(-40), 80);
    // Each step changes the speed by the same factor on either side of 0.
    for (int rate = 1; rate < 10; ++rate) {
        double up = double(WordsPerMinuteForRate(rate + 1)) / WordsPerMinuteForRate(rate);
        double down = double(WordsPerMinuteForRate(-rate)) / WordsPerMinuteForRate(-rate - 1);
        EXPECT_NEAR(up, 1.116, 0.01) << rate;
        EXPECT_NEAR(down, 1.081, 0.01) << rate;
    }
    EXPECT_EQ(GainForVolume(0), 0.0);
    EXPECT_DOUBLE_EQ(GainForVolume(100), 1.0);
    EXPECT_EQ(GainForVolume(150), 1.0);
    // Loudness (amplitude^0.6) grows in equal steps with the volume.
    for (int volume = 10; volume <= 90; volume += 10) {
        double step =
            std::pow(GainForVolume(volume + 10), 0.6) - std::pow(GainForVolume(volume), 0.6);
        EXPECT_NEAR(step, 0.1, 1e-9) << volume;
    }
}

}  // namespace
}  // namespace parlance
