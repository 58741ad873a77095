// Dictation through the public class, with recorded speech played by the test
// microphone at real-time pace (or read from a file), and a MessageWindow as
// the host's window.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "media/builder.h"
#include "media/bus.h"
#include "parlance/SpeechRecognition.h"
#include "platform/message_window.h"
#include "platform/text.h"
#include "recognition_test_support.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using recotest::ScopedEnv;
using recotest::TestData;

// Real-time playing plus decoding on a busy machine: generous, since a late
// notification is not a fault, only a missing one.
constexpr auto kUtteranceTimeout = 60s;

// Waits for the next notification; checks it is 0x466 with parameters 0.
bool NextNotification(platform::MessageWindow& window, std::chrono::milliseconds timeout) {
    auto message = window.Wait(timeout);
    if (!message) {
        return false;
    }
    EXPECT_EQ(message->message, parlance::kWM_RECOEVENT);
    EXPECT_EQ(message->wparam, 0u);
    EXPECT_EQ(message->lparam, 0);
    return true;
}

// Takes the text GetText hands out (nullopt when it left *text alone).
std::optional<std::string> TakeText(CSpeechRecognition& reco, unsigned long start,
                                    unsigned long count) {
    wchar_t sentinel[] = L"untouched";
    wchar_t* text = sentinel;
    reco.GetText(&text, start, count);
    if (text == sentinel) {
        return std::nullopt;
    }
    std::string out = platform::ToUtf8(text);
    delete[] text;
    return out;
}

// The recording of two utterances with a pause between, written for the
// test microphone.
std::string TwoUtterances(const testsupport::TempDir& dir, double pause_seconds = 1.0) {
    std::vector<int16_t> samples = recotest::ReadSamples(TestData(recotest::kShortSpeech));
    recotest::Append(samples, recotest::Quiet(pause_seconds));
    recotest::Append(samples, recotest::ReadSamples(TestData(recotest::kOtherSpeech)));
    std::string path = dir / "two.wav";
    recotest::WriteWav16(path, samples);
    return path;
}

// Reads a file to its end through Init's file input; false on a timeout.
bool WaitForInputEnd(CSpeechRecognition& reco) {
    for (auto waited = 0ms; waited < kUtteranceTimeout; waited += 50ms) {
        if (reco.IsInputFinished()) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST(Dictation, EveryUtteranceNotifiesAndOneGetTextHandsOutTheLast) {
    testsupport::TempDir dir;
    ScopedEnv mic("TABULO_TEST_MIC_WAV", TwoUtterances(dir));
    platform::MessageWindow window;
    CSpeechRecognition reco;
    EXPECT_EQ(reco.IsDictationOn(), 0);
    ASSERT_EQ(reco.Init(&window, 0), 0);
    ASSERT_EQ(reco.GetErrorString(), L"");
    EXPECT_EQ(reco.IsDictationOn(), 1);

    // The host does not answer the first notification before the second.
    ASSERT_TRUE(NextNotification(window, kUtteranceTimeout));
    ASSERT_TRUE(NextNotification(window, kUtteranceTimeout));
    auto text = TakeText(reco, 5, parlance::kSP_GETWHOLEPHRASE);
    ASSERT_TRUE(text);
    EXPECT_LE(recotest::WordErrors(recotest::kOtherSpeechSaid, *text), 3u) << *text;
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>((*text)[0]))) << *text;
    // Both were taken: a second call leaves the pointer alone.
    EXPECT_FALSE(TakeText(reco, 0, parlance::kSP_GETWHOLEPHRASE));
    // The silence after the recording brings nothing more.
    EXPECT_FALSE(window.Wait(2s));
}

TEST(Dictation, StopEndsNotificationsAndStartListensAgain) {
    testsupport::TempDir dir;
    // A long pause, for Stop to fall between the utterances.
    ScopedEnv mic("TABULO_TEST_MIC_WAV", TwoUtterances(dir, 4.0));
    platform::MessageWindow window;
    CSpeechRecognition reco;
    ASSERT_EQ(reco.Init(&window, 0), 0);
    ASSERT_TRUE(NextNotification(window, kUtteranceTimeout));
    ASSERT_EQ(reco.Stop(), 1);
    EXPECT_EQ(reco.IsDictationOn(), 0);
    ASSERT_TRUE(TakeText(reco, 0, parlance::kSP_GETWHOLEPHRASE));
    // Longer than the rest of the recording: nothing is heard.
    EXPECT_FALSE(window.Wait(8s));
    EXPECT_FALSE(TakeText(reco, 0, parlance::kSP_GETWHOLEPHRASE));

    // The microphone was held, not drained: the second utterance comes after Start.
    ASSERT_EQ(reco.Start(), 1);
    EXPECT_EQ(reco.IsDictationOn(), 1);
    ASSERT_TRUE(NextNotification(window, kUtteranceTimeout));
    auto text = TakeText(reco, 0, parlance::kSP_GETWHOLEPHRASE);
    ASSERT_TRUE(text);
    EXPECT_LE(recotest::WordErrors(recotest::kOtherSpeechSaid, *text), 3u) << *text;
}

TEST(Dictation, CopiesShareTheQueueAndNothingIsPostedAfterTheLastIsDestroyed) {
    testsupport::TempDir dir;
    ScopedEnv mic("TABULO_TEST_MIC_WAV", TwoUtterances(dir));
    platform::MessageWindow window;
    auto original = std::make_unique<CSpeechRecognition>();
    ASSERT_EQ(original->Init(&window, 0), 0);
    CSpeechRecognition copy(*original);
    CSpeechRecognition assigned;
    assigned = copy;
    EXPECT_EQ(assigned.IsDictationOn(), 1);
    original.reset();  // the copies keep the recogniser listening

    ASSERT_TRUE(NextNotification(window, kUtteranceTimeout));
    auto text = TakeText(assigned, 0, parlance::kSP_GETWHOLEPHRASE);
    ASSERT_TRUE(text);
    EXPECT_LE(recotest::WordErrors(recotest::kShortSpeechSaid, *text), 3u) << *text;
    EXPECT_FALSE(TakeText(copy, 0, parlance::kSP_GETWHOLEPHRASE));  // one queue

    // Destroyed while the second utterance is being heard: nothing follows.
    copy.Release();
    EXPECT_EQ(copy.IsDictationOn(), 0);
    assigned.Destroy();
    EXPECT_FALSE(window.Wait(6s));
}

TEST(Dictation, SharedObjectsListenThroughOneRecognizer) {
    testsupport::TempDir dir;
    // A long pause, for the stop to fall between the utterances.
    ScopedEnv mic("TABULO_TEST_MIC_WAV", TwoUtterances(dir, 4.0));
    platform::MessageWindow first_window, second_window;
    CSpeechRecognition first, second;
    ASSERT_EQ(first.Init(&first_window, 1), 0);
    ASSERT_EQ(second.Init(&second_window, 1), 0);
    ASSERT_EQ(second.GetErrorString(), L"");
    ASSERT_TRUE(NextNotification(first_window, kUtteranceTimeout));
    ASSERT_TRUE(NextNotification(second_window, kUtteranceTimeout));
    auto first_text = TakeText(first, 0, parlance::kSP_GETWHOLEPHRASE);
    auto second_text = TakeText(second, 0, parlance::kSP_GETWHOLEPHRASE);
    ASSERT_TRUE(first_text && second_text);
    EXPECT_EQ(*first_text, *second_text);

    // One recogniser: stopping it through one object stops it for both, and
    // both say so.
    ASSERT_EQ(second.Stop(), 1);
    EXPECT_EQ(second.IsDictationOn(), 0);
    EXPECT_EQ(first.IsDictationOn(), 0);
    // Longer than the rest of the recording: neither hears anything.
    EXPECT_FALSE(first_window.Wait(8s));
    EXPECT_FALSE(second_window.Wait(0s));

    // Started again through the other, both listen to the second utterance.
    ASSERT_EQ(first.Start(), 1);
    EXPECT_EQ(first.IsDictationOn(), 1);
    EXPECT_EQ(second.IsDictationOn(), 1);
    ASSERT_TRUE(NextNotification(first_window, kUtteranceTimeout));
    ASSERT_TRUE(NextNotification(second_window, kUtteranceTimeout));
    auto text = TakeText(second, 0, parlance::kSP_GETWHOLEPHRASE);
    ASSERT_TRUE(text);
    EXPECT_LE(recotest::WordErrors(recotest::kOtherSpeechSaid, *text), 3u) << *text;
}

TEST(Dictation, GetPhrasesTakesEveryPhraseWithItsTimes) {
    testsupport::TempDir dir;
    platform::MessageWindow window;
    CSpeechRecognition reco;
    parlance::RecognizerSettings settings;
    settings.audio_file = TwoUtterances(dir, 2.0);
    ASSERT_EQ(reco.Init(&window, 0, settings), 0);
    ASSERT_EQ(reco.GetErrorString(), L"");
    ASSERT_TRUE(WaitForInputEnd(reco));
    std::vector<parlance::Phrase> phrases;
    ASSERT_EQ(reco.GetPhrases(phrases), 2u);
    EXPECT_LE(recotest::WordErrors(recotest::kShortSpeechSaid, platform::ToUtf8(phrases[0].words)),
              3u);
    EXPECT_LE(recotest::WordErrors(recotest::kOtherSpeechSaid, platform::ToUtf8(phrases[1].words)),
              3u);
    // The first recording lasts about 3 s; the second begins 2 s after it.
    double first_length = recotest::ReadSamples(TestData(recotest::kShortSpeech)).size() / 16000.0;
    EXPECT_GT(phrases[0].start, 0.0);
    EXPECT_LT(phrases[0].end, first_length + 0.05);
    EXPECT_GT(phrases[1].start, first_length + 2.0);
    for (const auto& phrase : phrases) {
        EXPECT_LT(phrase.start, phrase.end);
        EXPECT_GE(phrase.confidence, 0.0);
        EXPECT_LE(phrase.confidence, 1.0);
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(platform::ToUtf8(phrase.text)[0])));
    }
    // Taken: nothing is left for GetText.
    EXPECT_FALSE(TakeText(reco, 0, parlance::kSP_GETWHOLEPHRASE));
}

TEST(Dictation, ElementFormsOfGetText) {
    // Each case reads the recording through the file input and asks once.
    struct Case {
        unsigned long start, count;
        size_t first_word, words;  // expected run of the recognised words
        bool untouched;
    };
    const Case cases[] = {
        {0, 1, 0, 1, false},
        {1, 1000, 1, 1000, false},  // cut at the end of the phrase
        {1000, 1, 0, 0, true},      // past the last word: nothing written
    };
    platform::MessageWindow window;
    std::vector<std::string> words;
    {
        CSpeechRecognition reco;
        ASSERT_EQ(reco.Init(&window, 0, platform::FromUtf8(TestData(recotest::kShortSpeech))), 0);
        ASSERT_TRUE(WaitForInputEnd(reco));
        auto whole = TakeText(reco, 0, parlance::kSP_GETWHOLEPHRASE);
        ASSERT_TRUE(whole);
        EXPECT_LE(recotest::WordErrors(recotest::kShortSpeechSaid, *whole), 3u) << *whole;
        std::istringstream in(*whole);
        for (std::string w; in >> w;) {
            for (auto& ch : w) {
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            }
            words.push_back(w);
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << " count " << c.count);
        CSpeechRecognition reco;
        ASSERT_EQ(reco.Init(&window, 0, platform::FromUtf8(TestData(recotest::kShortSpeech))), 0);
        ASSERT_TRUE(WaitForInputEnd(reco));
        auto text = TakeText(reco, c.start, c.count);
        if (c.untouched) {
            EXPECT_FALSE(text);
            continue;
        }
        std::string expected;
        for (size_t i = c.first_word; i < words.size() && i < c.first_word + c.words; ++i) {
            expected += (expected.empty() ? "" : " ") + words[i];
        }
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, expected);  // as recognised: lower case, no display forms
    }
}

// The recording encoded by a GStreamer encoder (a fixed description ending in
// the muxer or encoder); false when it could not be written.
bool Encode(const std::string& wav, const std::string& out, const std::string& encoder) {
    std::string description = "filesrc name=in ! wavparse ! audioconvert ! audioresample ! " +
                              encoder + " ! filesink name=out";
    media::Element pipeline = media::Parse(description.c_str());
    if (!pipeline) {
        return false;
    }
    g_object_set(media::ChildByName(pipeline.get(), "in").get(), "location", wav.c_str(), nullptr);
    g_object_set(media::ChildByName(pipeline.get(), "out").get(), "location", out.c_str(), nullptr);
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    media::Bus bus = media::Bus::Adopt(gst_element_get_bus(pipeline.get()));
    media::Message end =
        media::Pop(bus.get(), 30 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    bool ok = end && GST_MESSAGE_TYPE(end.get()) == GST_MESSAGE_EOS;
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return ok;
}

TEST(Dictation, CompressedSoundFilesAreDecoded) {
    testsupport::TempDir dir;
    struct Case {
        const char* file;
        const char* encoder;
    };
    const Case cases[] = {
        {"speech.mp3", "lamemp3enc"},
        {"speech.ogg", "vorbisenc ! oggmux"},
        {"speech.flac", "flacenc"},
        {"alaw.wav", "alawenc ! wavenc"},
    };
    platform::MessageWindow window;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::string file = dir / c.file;
        ASSERT_TRUE(Encode(TestData(recotest::kShortSpeech), file, c.encoder));
        CSpeechRecognition reco;
        ASSERT_EQ(reco.Init(&window, 0, file), 0);
        EXPECT_EQ(reco.GetErrorString(), L"");
        ASSERT_TRUE(WaitForInputEnd(reco));
        auto text = TakeText(reco, 0, parlance::kSP_GETWHOLEPHRASE);
        ASSERT_TRUE(text);
        EXPECT_LE(recotest::WordErrors(recotest::kShortSpeechSaid, *text), 3u) << *text;
    }
    while (window.Peek()) {
    }
}

TEST(Dictation, SoundFilesAreConvertedOrRefusedWithAnErrorText) {
    testsupport::TempDir dir;
    // The recording as 32-bit float stereo: converted to what the recogniser takes.
    std::string converted;
    for (int16_t s : recotest::ReadSamples(TestData(recotest::kShortSpeech))) {
        float f = s / 32768.0f;
        converted.append(reinterpret_cast<const char*>(&f), 4);
        converted.append(reinterpret_cast<const char*>(&f), 4);
    }
    recotest::WriteWav(dir / "float.wav", converted, 3, 2, 16000, 32);
    testsupport::WriteFile(dir / "text.wav", "this is not a sound file, only text\n");

    platform::MessageWindow window;
    {
        CSpeechRecognition reco;
        ASSERT_EQ(reco.Init(&window, 0, platform::FromUtf8(dir / "float.wav")), 0);
        EXPECT_EQ(reco.GetErrorString(), L"");
        ASSERT_TRUE(WaitForInputEnd(reco));
        ASSERT_TRUE(NextNotification(window, 1s));
        auto text = TakeText(reco, 0, parlance::kSP_GETWHOLEPHRASE);
        ASSERT_TRUE(text);
        EXPECT_LE(recotest::WordErrors(recotest::kShortSpeechSaid, *text), 3u) << *text;
    }
    for (const std::string& bad : {dir / "text.wav", dir / "missing.wav"}) {
        SCOPED_TRACE(bad);
        CSpeechRecognition reco;
        EXPECT_EQ(reco.Init(&window, 0, platform::FromUtf8(bad)), 0);
        std::string error = platform::ToUtf8(reco.GetErrorString());
        EXPECT_NE(error.find(bad), std::string::npos) << error;
        EXPECT_EQ(reco.IsDictationOn(), 0);
        EXPECT_EQ(reco.Start(), 0);
        EXPECT_EQ(reco.IsInputFinished(), 0);
        EXPECT_FALSE(TakeText(reco, 0, parlance::kSP_GETWHOLEPHRASE));
    }
    EXPECT_EQ(window.Pending(), 0u);
}

TEST(Dictation, WithoutAnAudioDeviceInitSucceedsAndLaterCallsDoNothing) {
    // The test microphone refuses to start, and no real capture device exists.
    ScopedEnv mic("TABULO_TEST_MIC_WAV", "/nonexistent/recording.wav");
    platform::MessageWindow window;
    CSpeechRecognition reco;
    EXPECT_EQ(reco.Init(&window, 0), 0);
    EXPECT_NE(reco.GetErrorString().find(L"No audio input device"), std::wstring::npos);
    EXPECT_EQ(reco.IsDictationOn(), 0);
    EXPECT_EQ(reco.Start(), 0);
    EXPECT_EQ(reco.Stop(), 0);
    EXPECT_FALSE(TakeText(reco, 0, parlance::kSP_GETWHOLEPHRASE));
    EXPECT_FALSE(window.Wait(300ms));
}

TEST(Dictation, AnObjectWithoutServiceObjectsDoesNothing) {
    CSpeechRecognition reco;
    EXPECT_EQ(reco.IsDictationOn(), 0);
    EXPECT_EQ(reco.GetErrorString(), L"");
    EXPECT_EQ(reco.Start(), 0);
    EXPECT_EQ(reco.Stop(), 0);
    EXPECT_FALSE(TakeText(reco, 0, parlance::kSP_GETWHOLEPHRASE));
    reco.GetText(nullptr, 0, 1);  // no crash
    EXPECT_EQ(reco.MicrophoneSetup(nullptr), parlance::kSPERR_UNINITIALIZED);
    EXPECT_EQ(reco.VoiceTraining(nullptr), parlance::kSPERR_UNINITIALIZED);
    EXPECT_EQ(reco.IsInputFinished(), 0);
    reco.Release();
    reco.Destroy();
}

TEST(Dictation, NoRecognizerInstalled) {
    testsupport::TempDir empty;
    ScopedEnv models("TABULO_SPEECH_MODELS", empty.path());
    platform::MessageWindow window;
    CSpeechRecognition reco;
    EXPECT_EQ(reco.Init(&window, 0), 0);
    EXPECT_NE(reco.GetErrorString().find(L"No speech recognizer is installed"), std::wstring::npos);
    EXPECT_EQ(reco.Start(), 0);
    EXPECT_EQ(reco.MicrophoneSetup(&window), parlance::kSPERR_UNINITIALIZED);
}

}  // namespace
