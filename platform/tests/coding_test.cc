/*
 * Checks the byte-level helpers for fixed-size numbers and the reader that walks over a block of
 * bytes. The first test compares encoded bytes one by one, so the order cannot depend on the
 * machine. The second goes through one buffer step by step, and each step relies on the position
 * the last one left. A read that does not fit must fail without moving the position or changing
 * its target.
 */
#include "platform/coding.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<unsigned char>;

TEST(Coding, NumbersAreLittleEndianWhateverTheHost) {
    Bytes b;
    platform::PutFixed16(b, 0x1234);
    platform::PutFixed32(b, 0x89ABCDEFu);
    platform::PutBytes(b, "hi");
    EXPECT_EQ(b, (Bytes{0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x89, 'h', 'i'}));
    EXPECT_EQ(platform::DecodeFixed16(b.data()), 0x1234);
    // Starts at 2 because the 16-bit number takes the first two bytes.
    EXPECT_EQ(platform::DecodeFixed32(b.data() + 2), 0x89ABCDEFu);
    // Top bits survive both ways.
    unsigned char c[4];
    platform::EncodeFixed32(c, 0xFFFFFFFFu);
    EXPECT_EQ(platform::DecodeFixed32(c), 0xFFFFFFFFu);
    platform::EncodeFixed16(c, 0x8000);
    EXPECT_EQ(platform::DecodeFixed16(c), 0x8000);
}

TEST(Coding, ReaderStopsAtItsEndAndLeavesTargetsAlone) {
    const Bytes b = {0xFF, 0xFF, 1, 0, 0, 0, 'a', 'b', 'c'};
    platform::ByteReader in(b.data(), b.size());
    // 0xFFFF must come back as -1, so the 16 bits are taken as signed and not widened to 65535.
    int16_t negative = 0;
    ASSERT_TRUE(in.GetI16(negative));
    EXPECT_EQ(negative, -1);
    uint32_t one = 0;
    ASSERT_TRUE(in.GetU32(one));
    EXPECT_EQ(one, 1u);
    // Four bytes wanted, three left: nothing moves.
    uint32_t untouched = 77;
    EXPECT_FALSE(in.GetU32(untouched));
    EXPECT_EQ(untouched, 77u);
    EXPECT_EQ(in.position(), 6u);
    std::string text = "keep";
    EXPECT_FALSE(in.GetText(4, text));
    EXPECT_EQ(text, "keep");
    // Skipping follows the same rule as reading: 4 is more than the 3 bytes left, so the position
    // stays at 6 and "abc" can still be read.
    EXPECT_FALSE(in.Skip(4));
    ASSERT_TRUE(in.GetText(3, text));
    EXPECT_EQ(text, "abc");
    EXPECT_EQ(in.remaining(), 0u);
    uint16_t v = 5;
    EXPECT_FALSE(in.GetU16(v));
    EXPECT_EQ(v, 5);

    // A null buffer counts as empty whatever length is given, and reading zero bytes from it
    // succeeds.
    platform::ByteReader none(nullptr, 100);
    EXPECT_EQ(none.remaining(), 0u);
    EXPECT_TRUE(none.GetBytes(nullptr, 0));
}

}  // namespace
