// The voice list and the settings in section "Speeker" of
// Locale/SystemConfig.ini.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <list>
#include <set>

#include "speak_fixture.h"

namespace speaktest {
namespace {

// Fetches a fresh copy on each call, so a test can hold lists from before and after a change and
// compare them.
std::list<st_SpeakInf> Voices(CVoiceSpeak* speaker) {
    std::list<st_SpeakInf> voices;
    speaker->GetSpeakInfList(voices);
    return voices;
}

// Returns a pointer into the caller's list, or null when no name matches exactly. The list must
// outlive the pointer, so don't pass a temporary.
const st_SpeakInf* Find(const std::list<st_SpeakInf>& voices, const std::wstring& name) {
    for (const auto& v : voices) {
        if (v.strName == name) {
            return &v;
        }
    }
    return nullptr;
}

using Settings = SpeakTest;

TEST_F(Settings, VoiceListHasBothGendersAndMarksChinese) {
    ASSERT_EQ(init_result_, 0);
    auto voices = Voices(speaker_);
    ASSERT_GT(voices.size(), 100u);
    std::set<std::wstring> names;
    for (const auto& v : voices) {
        EXPECT_EQ(v.strPath, kRoot + v.strName);
        // insert reports false in second when the name is already in the set, which is how a
        // duplicate is caught.
        EXPECT_TRUE(names.insert(v.strName).second) << "twice: " << platform::ToUtf8(v.strName);
    }
    struct Expect {
        const wchar_t* name;
        int boy, chinese;
    };
    // Each voice is listed with its female counterpart, so bBoy must change between the two while
    // bChinese stays the same.
    for (const Expect& e :
         {Expect{L"English (America)", 1, 0}, Expect{L"English (America) female", 0, 0},
          Expect{L"Chinese (Mandarin, latin as English)", 1, 1},
          Expect{L"Chinese (Mandarin, latin as English) female", 0, 1},
          Expect{L"Chinese (Cantonese)", 1, 1}, Expect{L"Chinese (Cantonese) female", 0, 1}}) {
        const st_SpeakInf* v = Find(voices, e.name);
        // Must be fatal: the lines below dereference the pointer.
        ASSERT_NE(v, nullptr) << platform::ToUtf8(e.name);
        EXPECT_EQ(v->bBoy, e.boy) << platform::ToUtf8(e.name);
        EXPECT_EQ(v->bChinese, e.chinese) << platform::ToUtf8(e.name);
    }
    // Listing again gives the same order.
    speaker_->GetSexRegeditInf();
    auto again = Voices(speaker_);
    // Must be fatal and come first: std::equal reads as many elements from the second list as the
    // first one has.
    ASSERT_EQ(again.size(), voices.size());
    EXPECT_TRUE(std::equal(voices.begin(), voices.end(), again.begin(),
                           [](const auto& a, const auto& b) { return a.strPath == b.strPath; }));

    // The copy is the caller's; handing the object its own list is refused
    // elsewhere, and ClearList empties only the object's list.
    speaker_->ClearList();
    EXPECT_TRUE(Voices(speaker_).empty());
    // Both copies were taken before ClearList and must keep their contents.
    EXPECT_EQ(voices.size(), again.size());
}

TEST_F(Settings, MissingFileGetsDefaultsWrittenBack) {
    ASSERT_EQ(init_result_, 0);
    // SetUp creates only the Locale folder, so Init finds no settings file. The values are checked
    // both in the file and in the object, since either could be right without the other.
    EXPECT_EQ(Setting("Volume"), "50");
    EXPECT_EQ(Setting("ReadSpeed"), "0");
    EXPECT_EQ(speaker_->GetVolume(), 50);
    EXPECT_EQ(speaker_->GetReadSpeed(), 0);
    // The default voices are installed, so they stay; they are not written.
    EXPECT_EQ(speaker_->GetDefaultBoySpeeker(), kMandarinBoy);
    EXPECT_EQ(speaker_->GetDefaultGirlSpeeker(), kMandarinGirl);
    // "(missing)" is what Setting returns when the key is not found, so this shows that Init wrote
    // no voice.
    EXPECT_EQ(Setting("Boy"), "(missing)");
    EXPECT_EQ(Setting("Girl"), "(missing)");
}

// Writes the settings before Init reads them, with one voice that is not installed, one left
// empty, and valid numbers that must survive the voices being replaced.
class MissingVoices : public SpeakTest {
    void BeforeStart() override {
        testsupport::WriteFile(
            ConfigFile(),
            "[Speeker]\r\nBoy=HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\"
            "Voices\\Tokens\\VW Liang\r\nGirl=\r\nVolume=70\r\nReadSpeed=-5\r\n");
    }
};

TEST_F(MissingVoices, AreReplacedByTheLastInstalledVoiceOfTheirGender) {
    ASSERT_EQ(init_result_, 0);
    auto voices = Voices(speaker_);
    std::wstring last_boy, last_girl;
    // The conditional picks which of the two strings to assign, and each match overwrites the one
    // before, so each ends up with the last path of its gender.
    for (const auto& v : voices) {
        (v.bBoy ? last_boy : last_girl) = v.strPath;
    }
    // "Boy" names a voice that is not installed: the walk never finds it and
    // ends with the last boy voice. "Girl" is empty, so the default girl
    // voice is looked for, and found.
    EXPECT_EQ(speaker_->GetDefaultBoySpeeker(), last_boy);
    EXPECT_EQ(speaker_->GetDefaultGirlSpeeker(), kMandarinGirl);
    EXPECT_NE(Setting("Boy").find("VW Liang"), std::string::npos) << "replacement is not written";
    EXPECT_EQ(speaker_->GetVolume(), 70);
    // A slow reading speed written by SetReadSpeed reads back as itself.
    EXPECT_EQ(speaker_->GetReadSpeed(), -5);
}

// Covers bytes that are not text, an unclosed section header, a value that is no number and one
// with a trailing letter, followed by a section that belongs to someone else.
class Garbled : public SpeakTest {
    void BeforeStart() override {
        testsupport::WriteFile(ConfigFile(),
                               "\x01\xff garbage [[\n[Speeker]\nVolume=loud\nReadSpeed=3x\n"
                               "[Security]\nDigestSalt=keep me\n");
    }
};

TEST_F(Garbled, ValuesAreReplacedByDefaultsAndTheRestKept) {
    ASSERT_EQ(init_result_, 0);
    EXPECT_EQ(speaker_->GetVolume(), 50);
    EXPECT_EQ(speaker_->GetReadSpeed(), 0);
    EXPECT_EQ(Setting("Volume"), "50");
    // "3x" is rejected as a whole and not read as 3.
    EXPECT_EQ(Setting("ReadSpeed"), "0");
    // Writing the defaults back must leave other sections as they were.
    EXPECT_EQ(platform::ReadProfileValue(ConfigFile(), "Security", "DigestSalt").value_or(""),
              "keep me");
}

class Unreadable : public SpeakTest {
    void BeforeStart() override {
        // A folder where the file should be: it can be neither read nor written.
        std::filesystem::create_directories(ConfigFile());
    }
};

// The result of Init is not checked here; what counts is that getters and setters work without a
// usable file.
TEST_F(Unreadable, GivesDefaultsAndEveryCallStillWorks) {
    EXPECT_EQ(speaker_->GetVolume(), 50);
    EXPECT_EQ(speaker_->GetReadSpeed(), 0);
    EXPECT_EQ(speaker_->GetDefaultBoySpeeker(), kMandarinBoy);
    speaker_->SetVolume(60);
    // The new volume is kept in the object even though it cannot be written.
    EXPECT_EQ(speaker_->GetVolume(), 60);
    // The failed write must not have replaced the folder with a file.
    EXPECT_TRUE(std::filesystem::is_directory(ConfigFile()));
}

TEST_F(Settings, VolumeAcceptsOneToNinetyNine) {
    struct Case {
        int set, expect;
    };
    // The order matters, because a refused value leaves the one before it. 100 giving 50 rules out
    // clamping to 99, and 250 giving 99 right after 99 was set rules out a reset to the default.
    for (const Case c : {Case{0, 50}, Case{100, 50}, Case{-1, 50}, Case{70, 70}, Case{1, 1},
                         Case{99, 99}, Case{250, 99}}) {
        speaker_->SetVolume(c.set);
        EXPECT_EQ(speaker_->GetVolume(), c.expect) << c.set;
        EXPECT_EQ(Setting("Volume"), std::to_string(c.expect)) << c.set;
    }
}

TEST_F(Settings, RateIsNotStoredAndReadSpeedIs) {
    speaker_->SetReadSpeed(static_cast<emReadSpeed>(4));
    // Called after SetReadSpeed so that a rate that leaked into the stored reading speed would
    // replace the 4.
    speaker_->SetRate(-9);
    speaker_->SetRate(10);
    EXPECT_EQ(speaker_->GetReadSpeed(), 4);
    EXPECT_EQ(Setting("ReadSpeed"), "4");
    // No range check on the reading speed: stored as given.
    speaker_->SetReadSpeed(static_cast<emReadSpeed>(-12));
    EXPECT_EQ(Setting("ReadSpeed"), "-12");
    // Reloads from the file, so the -12 below has made the round trip through the text form.
    speaker_->ReadConfig();
    EXPECT_EQ(speaker_->GetReadSpeed(), -12);
}

TEST_F(Settings, DefaultVoicesAreSetByNameAndReadAsPaths) {
    std::wstring girl = L"English (America) female";
    speaker_->SetDefaultGirlSpeeker(girl);
    EXPECT_EQ(speaker_->GetDefaultGirlSpeeker(), kEnglishGirl);
    EXPECT_EQ(platform::FromUtf8(Setting("Girl")), kEnglishGirl);

    // Wrong case, an unknown name and an empty one must all leave both defaults alone. The girl
    // voice set above and the untouched boy voice cover a changed and an unchanged default.
    for (std::wstring name :
         {std::wstring(L"english (america)"), std::wstring(L"No Such Voice"), std::wstring()}) {
        speaker_->SetDefaultGirlSpeeker(name);
        speaker_->SetDefaultBoySpeeker(name);
    }
    EXPECT_EQ(speaker_->GetDefaultGirlSpeeker(), kEnglishGirl);
    EXPECT_EQ(speaker_->GetDefaultBoySpeeker(), kMandarinBoy);
    // A refused name must not create the key either.
    EXPECT_EQ(Setting("Boy"), "(missing)");

    std::wstring boy = L"English (America)";
    speaker_->SetDefaultBoySpeeker(boy);
    EXPECT_EQ(platform::FromUtf8(Setting("Boy")), kEnglishBoy);
    // Read back at the next start.
    ASSERT_EQ(speaker_->Init(), 0);
    EXPECT_EQ(speaker_->GetDefaultBoySpeeker(), kEnglishBoy);
    EXPECT_EQ(speaker_->GetDefaultGirlSpeeker(), kEnglishGirl);
}

TEST_F(Settings, FindPathByNameComparesExactly) {
    // The marker shows that the output argument is left untouched when no voice matches, where an
    // empty string would not tell that from being cleared.
    std::wstring path = L"unchanged";
    speaker_->FindPathByName(L"english (america)", path);
    EXPECT_EQ(path, L"unchanged");
    speaker_->FindPathByName(L"English (America)", path);
    EXPECT_EQ(path, kEnglishBoy);
    // The name that was just found is now missed, because the search runs over the object's own
    // list.
    speaker_->ClearList();
    path = L"unchanged";
    speaker_->FindPathByName(L"English (America)", path);
    EXPECT_EQ(path, L"unchanged");
}

// Runs `check` in a fresh process (the engine starts once per process), with
// `variable` set; the test passes when it returns true.
template <typename Check>
void InFreshProcess(const testsupport::TempDir& home, const char* variable,
                    const std::string& value, Check check) {
    // The threadsafe style runs the test binary again for this one test, so the child has no
    // engine left over from earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The variable is set in the child only. _Exit skips destructors, so the folder is removed by
    // hand, with an error code so that a failed removal cannot throw. The result travels back as
    // the exit code, and the empty pattern accepts whatever is printed.
    EXPECT_EXIT(
        {
            setenv(variable, value.c_str(), 1);
            bool ok = check();
            std::error_code ec;
            std::filesystem::remove_all(home.path(), ec);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A plain TEST and not the fixture, whose SetUp would start the speech object in the parent
// process. The engine's data path points to an empty folder, so Init returns 1.
TEST(SpeakWithoutEngine, InitFailsAndEveryCallIsANoOp) {
    testsupport::TempDir home;
    std::filesystem::create_directories(home / "Locale");
    std::filesystem::create_directories(home / "no-espeak-data");
    setenv("TABULO_HOME", home.path().c_str(), 1);
    setenv("TABULO_TEST_SINK_FILE", (home / "played.wav").c_str(), 1);
    InFreshProcess(home, "ESPEAK_DATA_PATH", home / "no-espeak-data", [&] {
        CVoiceSpeak* s = CVoiceSpeak::GetInstance();
        // Results are gathered in one flag because only the exit code reaches the parent.
        bool ok = s->Init() == 1;
        std::list<st_SpeakInf> voices;
        s->GetSpeakInfList(voices);
        ok = ok && voices.empty();
        s->Speak(L"hello", 0);
        s->Speak(L"hello", kEnglishBoy);
        s->Pause();
        s->Start();
        s->Stop();
        s->SetRate(5);
        s->SetVolume(40);  // still stored and written
        // A timeout of 0 still gives true: the Speak calls above queued nothing.
        ok = ok && s->GetVolume() == 40 && s->WaitUntilDone(0);
        ok = ok && s->SpeakToWaveFile(L"hello", kEnglishBoy, 50, 0, L"/tmp/x.wav") == 1;
        // The value read is optional, so a missing key compares unequal to "40" and fails the
        // test.
        ok = ok && platform::ReadProfileValue(home / "Locale/SystemConfig.ini", "Speeker",
                                              "Volume") == "40";
        return ok;
    });
}

TEST(SpeakWithoutAudioOutput, InitSucceedsNothingIsHeardAndVoicesAndFilesWork) {
    testsupport::TempDir home;
    std::filesystem::create_directories(home / "Locale");
    setenv("TABULO_HOME", home.path().c_str(), 1);
    // The test sink cannot open its file, and nothing else plays here.
    InFreshProcess(home, "TABULO_TEST_SINK_FILE", home / "missing-folder/played.wav", [&] {
        CVoiceSpeak* s = CVoiceSpeak::GetInstance();
        // The engine starts; the missing output shows only when it is needed.
        bool ok = s->Init() == 0 && s->IsReady();
        std::list<st_SpeakInf> voices;
        s->GetSpeakInfList(voices);
        ok = ok && voices.size() > 100;
        std::string wav = home / "out.wav";
        ok = ok && s->SpeakToWaveFile(L"hello", kEnglishBoy, 50, 0, wav) == 0;
        // More than 5512 samples, a quarter of a second, so a file with only a header would not
        // pass.
        ok = ok && WavSamples(wav).size() > kRate / 4;
        s->Speak(L"hello", 1);
        // The wait must end although nothing can be played, so speech without an output may not
        // block the queue. PrepareAudioOutput is what reports the missing output.
        ok = ok && s->WaitUntilDone(5000) && !s->PrepareAudioOutput();
        return ok;
    });
}

}  // namespace
}  // namespace speaktest
