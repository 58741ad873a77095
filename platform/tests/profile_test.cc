/*
 * Checks reading and writing of INI files in the style of the Windows profile functions. Section
 * and key names ignore case, and a value that cannot be read gives the caller's default. A write
 * changes one key and keeps the others, which means working on the whole file, so several writers
 * at once must not undo each other's changes. The wide forms are tested with names and values
 * outside ASCII.
 */
#include "platform/profile.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text.h"
#include "testsupport/temp_dir.h"

namespace platform {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(Profile, ReadsWindowsWrittenFiles) {
    TempDir dir;
    std::string file = dir / "ipconfig.ini";
    // As Notepad saves it: byte-order mark, CR LF, spaces and quotes.
    WriteFile(file,
              "\xEF\xBB\xBF[Server]\r\nGalleryPath = \"/srv/Gallery1/Gallery\"\r\n"
              "Port=8080\r\n; comment\r\n[Other]\r\nname='quoted'\r\nempty=\r\n");
    // The byte-order mark, the spaces around the equals sign and both kinds of quotes are dropped.
    // A key with nothing after the sign gives an empty string, while a missing key or section
    // gives no value at all.
    struct Case {
        const char* section;
        const char* key;
        std::optional<std::string> want;
    } cases[] = {
        {"Server", "GalleryPath", "/srv/Gallery1/Gallery"},
        {"SERVER", "galleryPATH", "/srv/Gallery1/Gallery"},
        {"server", "Port", "8080"},
        {"Other", "name", "quoted"},
        {"Other", "empty", ""},
        {"Other", "missing", std::nullopt},
        {"Missing", "Port", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadProfileValue(file, c.section, c.key), c.want) << c.section << "/" << c.key;
    }
    EXPECT_EQ(ReadProfileInt(file, "Server", "Port", 7), 8080u);
    EXPECT_EQ(ReadProfileInt(file, "Server", "Nope", 7), 7u);
    EXPECT_EQ(ReadProfileString(file, "Server", "Nope", "fallback"), "fallback");
}

TEST(Profile, BadFilesGiveDefaults) {
    TempDir dir;
    WriteFile(dir / "empty.ini", "");
    // The length is given because the text holds zero bytes, the first at the very start, where a
    // plain C string would end. It covers the nine bytes written here and the terminator.
    WriteFile(dir / "garbage.ini", std::string("\x00\xFF\x01[\x00]=\n\x7F", 10));
    for (const char* name : {"missing.ini", "empty.ini", "garbage.ini"}) {
        EXPECT_EQ(ReadProfileString(dir / name, "Server", "Port", "d"), "d") << name;
        // A missing file, an empty one and one full of junk all lead to the same default.
        EXPECT_EQ(ReadProfileInt(dir / name, "Server", "Port", 42), 42u) << name;
    }
    // A folder where a file should be.
    EXPECT_EQ(ReadProfileInt(dir.path(), "Server", "Port", 42), 42u);
}

TEST(Profile, IntegerRule) {
    struct Case {
        const char* text;
        // Leading spaces and a plus sign are skipped and reading stops at the first character that
        // does not fit, so "  42xyz" gives 42. Text without a number and negative numbers give 0,
        // 0x starts a hexadecimal number, and too large a value stops at the highest unsigned one.
        unsigned want;
    } cases[] = {{"123", 123},
                 {"  42xyz", 42},
                 {"abc", 0},
                 {"", 0},
                 {"-5", 0},
                 {"+7", 7},
                 {"0x1F", 31},
                 {"0XfF", 255},
                 {"4294967295", 4294967295u},
                 {"99999999999", 4294967295u}};
    for (const auto& c : cases) {
        EXPECT_EQ(ParseProfileInt(c.text), c.want) << c.text;
    }
}

TEST(Profile, WriteCreatesFileAndSectionKeepsTheRest) {
    TempDir dir;
    std::string file = dir / "Profile.ini";
    ASSERT_TRUE(WriteProfileValue(file, "PATH", "USER", "USER20141203061703.txt"));
    EXPECT_EQ(ReadFile(file), "[PATH]\nUSER=USER20141203061703.txt\n");

    // The section and the key in the next write are spelled in another case, and both must match
    // what is there instead of adding a second copy.
    ASSERT_TRUE(WriteProfileValue(file, "path", "ERROR", "E.txt"));
    ASSERT_TRUE(WriteProfileValue(file, "PATH", "user", "U2.txt"));
    ASSERT_TRUE(WriteProfileValue(file, "Other", "n", "1"));
    EXPECT_EQ(ReadProfileString(file, "PATH", "USER"), "U2.txt");
    EXPECT_EQ(ReadProfileString(file, "PATH", "ERROR"), "E.txt");
    EXPECT_EQ(ReadProfileInt(file, "Other", "n", 0), 1u);

    // An empty optional deletes the key, which is not the same as storing an empty value.
    ASSERT_TRUE(WriteProfileValue(file, "PATH", "ERROR", std::nullopt));
    EXPECT_EQ(ReadProfileValue(file, "PATH", "ERROR"), std::nullopt);
    EXPECT_EQ(ReadProfileString(file, "PATH", "USER"), "U2.txt");
}

TEST(Profile, LineBreaksCannotInjectKeys) {
    TempDir dir;
    std::string file = dir / "x.ini";
    ASSERT_TRUE(WriteProfileValue(file, "FileInfo", "Offset", "0"));
    // If this were written as it is, the part after the line break would become a line of its own
    // and set Offset to 999.
    EXPECT_FALSE(WriteProfileValue(file, "FileInfo", "FileName", "a.txt\nOffset=999"));
    EXPECT_FALSE(WriteProfileValue(file, "FileInfo", "Off\rset", "1"));
    EXPECT_FALSE(WriteProfileValue(file, "File]Info", "k", "1"));
    // An equals sign in the key would move the split: the line a=b=1 reads back as key a with the
    // value b=1.
    EXPECT_FALSE(WriteProfileValue(file, "FileInfo", "a=b", "1"));
    // The file must be unchanged to the byte, so a refused write may not leave a part behind.
    EXPECT_EQ(ReadFile(file), "[FileInfo]\nOffset=0\n");
}

TEST(Profile, WideFormsRoundTrip) {
    TempDir dir;
    // The file name itself has a space and a letter outside ASCII, so the path has to survive the
    // conversion as well as the value.
    std::wstring file = FromUtf8(dir / "Sprache \u00E4.ini");
    ASSERT_TRUE(WriteProfileStringW(file, L"Speeker", L"BoyVoice", L"\u4E2D\u6587 voice"));
    EXPECT_EQ(ReadProfileStringW(file, L"speeker", L"boyvoice"), L"\u4E2D\u6587 voice");
    ASSERT_TRUE(WriteProfileStringW(file, L"FileInfo", L"Offset", L"20480"));
    EXPECT_EQ(ReadProfileIntW(file, L"FileInfo", L"Offset", 0), 20480u);
    EXPECT_EQ(ReadProfileStringW(file, L"FileInfo", L"Nope", L"d"), L"d");
}

TEST(Profile, ConcurrentWritersLoseNothing) {
    TempDir dir;
    std::string file = dir / "shared.ini";
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // Each thread writes keys of its own, 100 in total, such as k2_7 holding 7. Two
                // overlapping writes that both started from the same old content would lose one of
                // these keys.
                WriteProfileValue(file, "S", "k" + std::to_string(t) + "_" + std::to_string(i),
                                  std::to_string(i));
            }
        });
    }
    // Reading starts only after all the writers have finished.
    for (auto& th : threads) {
        th.join();
    }
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 25; ++i) {
            EXPECT_EQ(
                ReadProfileInt(file, "S", "k" + std::to_string(t) + "_" + std::to_string(i), 999),
                static_cast<unsigned>(i));
        }
    }
}

}  // namespace
}  // namespace platform
