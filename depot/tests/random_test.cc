// Random texts: alphabets, lengths and that they differ from call to call.
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "depot/Depot.h"

namespace {

// Judges the two generators by their output alone: each character is held to a range, and the
// GetRandStr results go into a set, where a repeat shows as a smaller count.
TEST(GetRandStr, TwelveCharactersOfTheAlphabetAndNoRepeats) {
    const std::string alphabet = "_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        char out[13] = {};
        ASSERT_EQ(GetRandStr(12, out), 0);
        std::string s(out);
        ASSERT_EQ(s.size(), 12u);
        EXPECT_EQ(s.find_first_not_of(alphabet), std::string::npos) << s;
        seen.insert(s);
    }
    // Calls within the same second must not repeat (a time-seeded generator would).
    EXPECT_EQ(seen.size(), 200u);
}

TEST(GetRandom, PrintableGivesDigitsUpperCaseAndAToH) {
    std::set<char> used;
    for (int i = 0; i < 300; ++i) {
        // One zeroed byte more than is asked for, so the text ends for strlen.
        char out[9] = {};
        ASSERT_EQ(GetRandom(8, out, 1), 0);
        ASSERT_EQ(std::strlen(out), 8u);
        for (char c : std::string(out)) {
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'h'))
                << c;
            used.insert(c);
        }
    }
    // The class has 10 + 26 + 8 = 44 characters, and 2400 draws must show at least 41 of them.
    EXPECT_GT(used.size(), 40u);
}

TEST(GetRandom, RawBytesAreAtLeast33AndNeverZero) {
    char out[257] = {};
    ASSERT_EQ(GetRandom(256, out, 0), 0);
    for (int i = 0; i < 256; ++i) {
        // Read as signed, bytes 128 to 255 turn negative, so only 0 to 32 fail.
        auto c = static_cast<signed char>(out[i]);
        EXPECT_TRUE(c >= 33 || c < 0) << static_cast<int>(c);
    }
}

}  // namespace
