#include "platform/text.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Text, Utf8RoundTrip) {
    const std::string utf8 = "Klasse 5b \xE4\xB8\xAD\xE6\x96\x87 caf\xC3\xA9";
    std::wstring wide = FromUtf8(utf8);
    EXPECT_EQ(wide, L"Klasse 5b \u4E2D\u6587 caf\u00E9");
    EXPECT_EQ(ToUtf8(wide), utf8);
}

TEST(Text, InvalidBytesBecomeReplacementCharacters) {
    // A stray continuation byte, a byte that never starts a sequence, and a
    // sequence cut off at the end: each byte is one U+FFFD, the rest survives.
    EXPECT_EQ(FromUtf8("a\x80"
                       "b\xFF"
                       "c\xE4\xB8"),
              L"a\uFFFDb\uFFFDc\uFFFD\uFFFD");
}

TEST(Text, LegacyCodePageRoundTrip) {
    const std::string gbk = "\xD6\xD0\xCE\xC4 ok";  // "中文 ok" in CP936
    std::wstring wide = WidenFrom(gbk, "CP936");
    EXPECT_EQ(wide, L"\u4E2D\u6587 ok");
    EXPECT_EQ(NarrowTo(wide, "CP936"), gbk);
}

TEST(Text, UnrepresentableCharactersBecomeQuestionMarks) {
    EXPECT_EQ(NarrowTo(L"a\U0001F600b\u0E01", "CP936"), "a?b?");
    EXPECT_EQ(NarrowTo(L"x\u00E9y", "ASCII"), "x?y");
    // Not a character at all (a lone surrogate) in UTF-8.
    std::wstring bad = L"x";
    bad.push_back(static_cast<wchar_t>(0xD800));
    bad += L"y";
    EXPECT_EQ(ToUtf8(bad), "x?y");
}

TEST(Text, UnknownCodePageFallsBackToUtf8) {
    EXPECT_EQ(WidenFrom("\xC3\xA9", "NO-SUCH-CODEPAGE"), L"\u00E9");
}

TEST(Text, LongTextsConvertWhole) {
    std::wstring wide(100000, L'\u4E2D');
    std::string narrow = NarrowTo(wide, "UTF-8");
    EXPECT_EQ(narrow.size(), 300000u);
    EXPECT_EQ(FromUtf8(narrow), wide);
}

}  // namespace
}  // namespace platform
