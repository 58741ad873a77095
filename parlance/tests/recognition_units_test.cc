// The recogniser list, the settings program, and the units below the public
// class: the decoder's cutting of audio into utterances and the texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "parlance/SpeechRecognition.h"
#include "platform/message_window.h"
#include "platform/text.h"
#include "recognition_decoder.h"
#include "recognition_models.h"
#include "recognition_test_support.h"
#include "recognition_text.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using recotest::ScopedEnv;
using recotest::TestData;
namespace fs = std::filesystem;

// What the host's control received.
struct Control {
    std::vector<platform::WindowMessage> messages;
    std::vector<std::wstring> strings;  // texts of "add string"
    intptr_t refuse_from = -1;          // answer kCB_ERRSPACE from this item on
    // Plays the control's side of each sent message. Every message is recorded first, so a refused
    // item still shows in `messages` but not in `strings`.
    static intptr_t Handle(void* context, const platform::WindowMessage& message) {
        auto* self = static_cast<Control*>(context);
        self->messages.push_back(message);
        if (message.message == parlance::kCB_ADDSTRING ||
            message.message == parlance::kLB_ADDSTRING) {
            // The position the new item would get, which is also the answer to a successful add:
            // the first string gets 0, the second 1.
            auto index = static_cast<intptr_t>(self->strings.size());
            if (self->refuse_from >= 0 && index >= self->refuse_from) {
                return parlance::kCB_ERRSPACE;
            }
            // Copied into a wstring, so the test can compare it after the sender's buffer is gone.
            self->strings.push_back(reinterpret_cast<const wchar_t*>(message.lparam));
            return index;
        }
        return 0;
    }
};

// A model folder with two recognisers made of the installed model files, and
// a folder that holds only a phone language model (not a recogniser).
std::string TwoRecognizers(const testsupport::TempDir& dir) {
    fs::path installed = fs::path(PARLANCE_POCKETSPHINX_MODELDIR) / "en-us";
    for (const char* language : {"aa-test", "en-us"}) {
        fs::path folder = fs::path(dir.path()) / language;
        fs::create_directories(folder);
        // Links rather than copies of the model files; the different link names (model,
        // words.lm.bin, words.dict) are what the expected descriptions show.
        fs::create_directory_symlink(installed / "en-us", folder / "model");
        fs::create_symlink(installed / "en-us.lm.bin", folder / "words.lm.bin");
        fs::create_symlink(installed / "cmudict-en-us.dict", folder / "words.dict");
    }
    // This folder has an acoustic model and a dictionary like the others, so only the kind of its
    // language model can keep it off the list.
    fs::path phones = fs::path(dir.path()) / "phones-only";
    fs::create_directories(phones);
    fs::create_directory_symlink(installed / "en-us", phones / "model");
    fs::create_symlink(installed / "en-us-phone.lm.bin", phones / "en-us-phone.lm.bin");
    fs::create_symlink(installed / "cmudict-en-us.dict", phones / "words.dict");
    return dir.path();
}

TEST(TokenList, InstalledRecognizersGoToTheComboOrListBoxFirstSelected) {
    testsupport::TempDir dir;
    // Declared after `dir`, so the variable is restored before the folder object is destroyed.
    ScopedEnv models("TABULO_SPEECH_MODELS", TwoRecognizers(dir));
    struct Kind {
        int combo;
        uint32_t add, data, select;
    };
    // Both kinds of control must see the same sequence, differing only in message numbers. Each
    // round has its own window and Control, so the counts start from zero.
    for (const Kind& kind :
         {Kind{1, parlance::kCB_ADDSTRING, parlance::kCB_SETITEMDATA, parlance::kCB_SETCURSEL},
          Kind{0, parlance::kLB_ADDSTRING, parlance::kLB_SETITEMDATA, parlance::kLB_SETCURSEL}}) {
        SCOPED_TRACE(kind.combo);
        platform::MessageWindow window;
        Control control;
        window.SetSendHandler(&Control::Handle, &control);
        CSpeechRecognition reco;
        EXPECT_EQ(reco.InitTokenList(&window, kind.combo), parlance::kS_OK);
        // Fatal on a wrong count, since the lines below index into the vector.
        ASSERT_EQ(control.strings.size(), 2u);
        EXPECT_EQ(control.strings[0], L"pocketsphinx aa-test (model, words.lm.bin, words.dict)");
        EXPECT_EQ(control.strings[1], L"pocketsphinx en-us (model, words.lm.bin, words.dict)");
        // add, data, select for the first; add, data for the second.
        ASSERT_EQ(control.messages.size(), 5u);
        const uint32_t expected[] = {kind.add, kind.data, kind.select, kind.add, kind.data};
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(control.messages[i].message, expected[i]) << i;
        }
        // Message 2 is the selection, and its wparam is the index of the first item.
        EXPECT_EQ(control.messages[2].wparam, 0u);
        // Message 4 sets the data of the second item: wparam is the index the add returned (1),
        // lparam points to the token. It is read after InitTokenList has returned, so the token
        // must outlive that call.
        auto* token =
            reinterpret_cast<const parlance::RecognizerToken*>(control.messages[4].lparam);
        EXPECT_EQ(control.messages[4].wparam, 1u);
        EXPECT_EQ(token->description, control.strings[1]);
        EXPECT_EQ(token->language_model, dir / "en-us/words.lm.bin");
        // Looks for a file inside the acoustic model, which also shows that the path resolves
        // through the link.
        EXPECT_TRUE(fs::exists(fs::path(token->acoustic_model) / "mdef"));
    }
}

TEST(TokenList, RefusedItemsAndNoRecognizers) {
    testsupport::TempDir dir;
    platform::MessageWindow window;
    Control control;
    window.SetSendHandler(&Control::Handle, &control);
    CSpeechRecognition reco;
    {
        ScopedEnv models("TABULO_SPEECH_MODELS", TwoRecognizers(dir));
        // Index 0 is below 1 and accepted; index 1 is refused. The last message must then be the
        // refused add, with no item data sent after it.
        control.refuse_from = 1;  // the second item does not fit
        EXPECT_EQ(reco.InitTokenList(&window, 1), parlance::kE_OUTOFMEMORY);
        EXPECT_EQ(control.strings.size(), 1u);
        EXPECT_EQ(control.messages.back().message, parlance::kCB_ADDSTRING);
        EXPECT_EQ(reco.InitTokenList(nullptr, 1), parlance::kE_INVALIDARG);
    }
    // Assigned in place because the window's handler holds the address of `control`. This also
    // sets refuse_from back to -1, so a refusal can't be the cause of the next result.
    control = Control{};
    testsupport::TempDir empty;
    ScopedEnv models("TABULO_SPEECH_MODELS", empty.path());
    EXPECT_EQ(reco.InitTokenList(&window, 1), parlance::kSPERR_NO_MORE_ITEMS);
    // With nothing to list, the control isn't sent a single message.
    EXPECT_TRUE(control.messages.empty());
}

TEST(TokenList, DebiansGeneralEnglishModelIsInstalled) {
    // No model folder is set here, so the test depends on the model installed on the machine.
    auto installed = parlance::InstalledRecognizers();
    ASSERT_FALSE(installed.empty());
    EXPECT_EQ(installed[0]->description,
              L"pocketsphinx en-us (en-us, en-us.lm.bin, cmudict-en-us.dict)");
    // Found again, the same token.
    EXPECT_EQ(parlance::InstalledRecognizers()[0], installed[0]);
}

TEST(Desktop, MicrophoneSetupStartsTheSoundInputSettingsAndTrainingIsNotOffered) {
    testsupport::TempDir dir;
    platform::MessageWindow window;
    CSpeechRecognition reco;
    // Reading from a file spares the test a microphone. Init has to come first, as both calls
    // below return kSPERR_UNINITIALIZED on an object without it.
    ASSERT_EQ(reco.Init(&window, 0, platform::FromUtf8(TestData(recotest::kShortSpeech))), 0);
    EXPECT_EQ(reco.VoiceTraining(&window), parlance::kE_NOTIMPL);
    {
        // The folder is still empty and is the whole search path, so no settings program can be
        // found.
        ScopedEnv path("PATH", dir.path());
        EXPECT_EQ(reco.MicrophoneSetup(&window), parlance::kE_FILE_NOT_FOUND);
    }
    std::string marker = dir / "started";
    testsupport::WriteFile(dir / "pavucontrol", "#!/bin/sh\necho \"$@\" > '" + marker +
                                                    ".tmp' && mv '" + marker + ".tmp' '" + marker +
                                                    "'\n");
    chmod((dir / "pavucontrol").c_str(), 0755);
    // The test's folder comes first, so its pavucontrol is found before an installed one; the
    // system folders are there for the script's mv.
    ScopedEnv path("PATH", dir.path() + ":/usr/bin:/bin");
    EXPECT_EQ(reco.MicrophoneSetup(&window), parlance::kS_OK);
    // The program runs as a separate process, so its marker is polled for, up to 200 * 25 ms = 5
    // s.
    for (int i = 0; i < 200 && !fs::exists(marker); ++i) {
        std::this_thread::sleep_for(25ms);
    }
    // The whole output is compared, so an extra argument would fail too; the newline comes from
    // echo.
    EXPECT_EQ(testsupport::ReadFile(marker), "--tab=4\n");
}

TEST(Decoder, MinutesOfQuietQueueNothingAndKeepNothing) {
    auto installed = parlance::InstalledRecognizers();
    ASSERT_FALSE(installed.empty());
    std::wstring error;
    auto decoder = parlance::Decoder::Load(*installed[0], error);
    ASSERT_TRUE(decoder) << platform::ToUtf8(error);
    std::vector<parlance::Recognition> texts;
    // A minute of digital silence, then as much of room noise.
    const std::vector<int16_t> zeros(16000, 0);
    const std::vector<int16_t> quiet = recotest::Quiet(1.0);
    int most_frames = 0;
    // 120 rounds of one second (16000 samples each): 0 to 59 are zeros, 60 to 119 noise. The
    // maximum is taken after every round, because a count read only at the end would miss an
    // utterance that grew and was dropped in between.
    for (int i = 0; i < 120; ++i) {
        decoder->Process(i < 60 ? zeros : quiet, texts);
        most_frames = std::max(most_frames, decoder->PendingFrames());
    }
    EXPECT_TRUE(texts.empty());
    // Quiet is dropped before the search: of the 12000 frames heard, the
    // utterance never holds more than a few noises' worth.
    EXPECT_LT(most_frames, 500);

    // Speech after it still makes an utterance (its words suffer from the
    // long quiet, as they do for pocketsphinx_continuous).
    decoder->Process(recotest::ReadSamples(TestData(recotest::kShortSpeech)), texts);
    // The second of silence after the speech gives the decoder the pause at which it can end the
    // utterance.
    decoder->Process(zeros, texts);
    EXPECT_EQ(texts.size(), 1u);
}

TEST(Texts, PhraseAndWordRuns) {
    // The first letter is raised, and so is "i" standing alone or in "i'm". The next case shows
    // that other words beginning with i, such as "is" and "ice", stay as they are.
    EXPECT_EQ(parlance::PhraseText("he said i'm sure i know"), L"He said I'm sure I know");
    EXPECT_EQ(parlance::PhraseText("it is ice"), L"It is ice");
    EXPECT_EQ(parlance::PhraseText(""), L"");
    struct Case {
        unsigned long start, count;
        std::optional<std::wstring> expected;
    };
    // The phrase has four words, numbered 0 to 3. A count past the end is cut, so {3, 7} gives
    // only "now"; a start of 4 or a count of 0 gives nullopt rather than an empty string. In the
    // last case start + count is 0x1FFFFFFFC, which doesn't fit in 32 bits, so it must not pass
    // for a small end position.
    const Case cases[] = {
        {0, 1, L"i"},
        {1, 2, L"said it"},
        {3, 7, L"now"},
        {0, 100, L"i said it now"},
        {4, 1, std::nullopt},
        {0, 0, std::nullopt},
        {0xFFFFFFFEul, 0xFFFFFFFEul, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parlance::WordsText("i said it now", c.start, c.count), c.expected)
            << c.start << " " << c.count;
    }
    // The copy belongs to the caller, who frees it with delete[], as hosts do with the text from
    // GetText.
    wchar_t* copy = parlance::CopyForCaller(L"text");
    EXPECT_STREQ(copy, L"text");
    delete[] copy;
}

}  // namespace
