/*
 * Checks two printf-like formatters, one wide with Windows wsprintf rules and one narrow with the
 * usual printf rules. Both take a va_list and a capacity, so small variadic wrappers let the tests
 * pass plain arguments. The capacity counts the terminating null, which is why a result has at
 * most one character less.
 */
#include "platform/format.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

// The format is the last named parameter, as va_start needs, and the result is stored first so
// that va_end runs before the return.
std::wstring W(size_t capacity, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring s = FormatWsprintf(capacity, format, args);
    va_end(args);
    return s;
}

std::string N(size_t capacity, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string s = FormatNarrow(capacity, format, args);
    va_end(args);
    return s;
}

// In a wide format %s and %c take wide arguments while %S and %C take narrow ones; the prefixes h
// and l fix the width whatever the format.
TEST(WsprintfFormat, Conversions) {
    EXPECT_EQ(W(1024, L"%s and %S", L"wide", "narrow"), L"wide and narrow");
    EXPECT_EQ(W(1024, L"%hs|%ls|%ws", "h", L"l", L"w"), L"h|l|w");
    EXPECT_EQ(W(1024, L"%c%C%hc%lc", L'\u4E2D', 'n', 'h', L'l'), L"\u4E2Dnhl");
    EXPECT_EQ(W(1024, L"%d %i %u %ld", -42, 7, 4000000000u, -9000000000L),
              L"-42 7 4000000000 -9000000000");
    EXPECT_EQ(W(1024, L"%x %X %#x %#X %08X", 255, 255, 255, 255, 0xBEEF),
              L"ff FF 0xff 0XFF 0000BEEF");
    EXPECT_EQ(W(1024, L"%I64d %I64u", -5LL, 18446744073709551615ULL), L"-5 18446744073709551615");
    // The width includes the sign, so -42 in five places is -0042, while a precision counts digits
    // only.
    EXPECT_EQ(W(1024, L"[%5d][%-5d][%05d][%.3d]", 42, 42, -42, 7), L"[   42][42   ][-0042][007]");
    EXPECT_EQ(W(1024, L"[%6s][%-6s][%.2s]", L"ab", L"ab", L"abcdef"), L"[    ab][ab    ][ab]");
    // The h prefix keeps the low 16 bits: 70000 - 65536 = 4464.
    EXPECT_EQ(W(1024, L"%hd %hu", 70000, 70000), L"4464 4464");
    // For an unknown conversion the percent sign is dropped and the letter is printed.
    EXPECT_EQ(W(1024, L"100%% %q"), L"100% q");
}

TEST(WsprintfFormat, NullStringsPrintNull) {
    EXPECT_EQ(W(1024, L"[%s][%S]", static_cast<const wchar_t*>(nullptr),
                static_cast<const char*>(nullptr)),
              L"[(null)][(null)]");
}

TEST(WsprintfFormat, CutAtCapacity) {
    std::wstring longText(5000, L'x');
    std::wstring out = W(1024, L"<%s>", longText.c_str());
    // The bracket and 1022 of the x characters fit; the rest and the closing bracket are cut off.
    EXPECT_EQ(out.size(), 1023u);
    EXPECT_EQ(out.substr(0, 3), L"<xx");
    EXPECT_EQ(W(4, L"abcdef"), L"abc");
    EXPECT_EQ(W(4, L"%d", 123456), L"123");
}

TEST(NarrowFormat, PrintfRulesAndCut) {
    EXPECT_EQ(N(1024, "count %d of %s %.1f", 5, "x", 2.5), "count 5 of x 2.5");
    std::string longText(3000, 'y');
    std::string out = N(1024, "%s!", longText.c_str());
    EXPECT_EQ(out.size(), 1023u);
    // The text alone fills the space, so the exclamation mark is lost.
    EXPECT_EQ(out, longText.substr(0, 1023));
}

}  // namespace
}  // namespace platform
