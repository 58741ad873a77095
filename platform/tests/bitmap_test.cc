/*
 * Checks two things about bitmaps: how the display depth setting turns into a pixel size, and what
 * the encoder writes at each supported pixel size. The encoding test makes one small RGB picture,
 * encodes it five ways and reads the bytes back with its own small decoder. Header fields, colour
 * table, row order and padding are therefore compared with the file layout and not with the
 * encoder's own idea of it. The last test covers input for which no file is produced.
 */
#include "platform/bitmap.h"

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

// The top byte is cast before the shift because p[3] would otherwise be promoted to a signed int,
// and a value of 0x80 or more shifted by 24 does not fit there.
uint32_t U32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t U16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// The setting is read again at each DisplayDepth call, so one process can walk through all the
// cases by changing the environment in between.
TEST(Bitmap, DepthSettingAndItsBitsPerPixel) {
    struct Case {
        const char* setting;  // null: unset
        int depth;
        int bits;
    };
    // Text that is not wholly a number gives 32, so "16x" does not count as 16. A number is kept
    // as it is, even 0 or -3, and the bit count is then rounded up to a supported size: 5 gives 8,
    // 9 gives 24, 25 gives 32.
    const Case cases[] = {{nullptr, 32, 32}, {"", 32, 32},   {"junk", 32, 32}, {"16x", 32, 32},
                          {"0", 0, 1},       {"1", 1, 1},    {"2", 2, 4},      {"4", 4, 4},
                          {"5", 5, 8},       {"8", 8, 8},    {"9", 9, 24},     {"16", 16, 24},
                          {"24", 24, 24},    {"25", 25, 32}, {"32", 32, 32},   {"-3", -3, 1}};
    for (const Case& c : cases) {
        if (c.setting == nullptr) {
            unsetenv("TABULO_DISPLAY_DEPTH");
        } else {
            setenv("TABULO_DISPLAY_DEPTH", c.setting, 1);
        }
        EXPECT_EQ(DisplayDepth(), c.depth) << (c.setting ? c.setting : "unset");
        EXPECT_EQ(BitmapBitsForDepth(DisplayDepth()), c.bits) << (c.setting ? c.setting : "unset");
    }
    // The environment belongs to the whole process, so the variable is cleared for the tests that
    // run later.
    unsetenv("TABULO_DISPLAY_DEPTH");
}

// A 60 x 50 picture: the top row red, the bottom row blue, the rest green,
// the last column white.
std::vector<unsigned char> Picture() {
    // The vector starts zeroed, so each branch below sets only the channels that are not 0.
    std::vector<unsigned char> rgb(60 * 50 * 3);
    for (int y = 0; y < 50; ++y) {
        for (int x = 0; x < 60; ++x) {
            unsigned char* p = &rgb[(y * 60 + x) * 3];
            // The last column is tested first, so both right-hand corners are white and not red or
            // blue.
            if (x == 59) {
                p[0] = p[1] = p[2] = 255;
            } else if (y == 0) {
                p[0] = 250;
            } else if (y == 49) {
                p[2] = 240;
            } else {
                p[1] = 200;
            }
        }
    }
    return rgb;
}

TEST(Bitmap, HeadersTablesAndRowsAtEachBitCount) {
    struct Case {
        int bits;
        std::size_t tableEntries;
        std::size_t rowSize;
        std::size_t fileSize;
    };
    // Rows are padded to a multiple of 4 bytes: at 4 bits 60 pixels need 30 bytes and take 32, at
    // 1 bit they need 7.5 and take 8. The file size is 54 header bytes, 4 per table entry and 50
    // rows, so 32 bits gives 54 + 50 * 240 = 12054.
    const Case cases[] = {{32, 0, 240, 12054},
                          {24, 0, 180, 9054},
                          {8, 256, 60, 54 + 1024 + 3000},
                          {4, 16, 32, 54 + 64 + 1600},
                          {1, 2, 8, 54 + 8 + 400}};
    std::vector<unsigned char> rgb = Picture();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        std::size_t length = 0;
        auto bmp = EncodeBitmapFile(rgb.data(), 60, 50, c.bits, length);
        ASSERT_TRUE(bmp);
        const unsigned char* p = bmp.get();
        ASSERT_EQ(length, c.fileSize);
        EXPECT_EQ(p[0], 'B');
        EXPECT_EQ(p[1], 'M');
        EXPECT_EQ(U32(p + 2), c.fileSize);
        EXPECT_EQ(U32(p + 6), 0u);
        // The pixels start after the 14-byte file header, the 40-byte info header and the colour
        // table; with 16 entries that is 54 + 64 = 118.
        std::size_t offset = 54 + 4 * c.tableEntries;
        EXPECT_EQ(U32(p + 10), offset);
        EXPECT_EQ(U32(p + 14), 40u);
        EXPECT_EQ(U32(p + 18), 60u);
        // A positive height means the rows are stored from the bottom up, which the colour lookup
        // below relies on.
        EXPECT_EQ(U32(p + 22), 50u);
        EXPECT_EQ(U16(p + 26), 1);
        EXPECT_EQ(U16(p + 28), c.bits);
        for (int at = 30; at < 54; ++at) {
            EXPECT_EQ(p[at], 0) << at;
        }
        std::span<const Rgb> table = BitmapPalette(c.bits);
        ASSERT_EQ(table.size(), c.tableEntries);
        for (std::size_t i = 0; i < table.size(); ++i) {
            const unsigned char* e = p + 54 + 4 * i;
            EXPECT_EQ(e[0], table[i].b);
            EXPECT_EQ(e[1], table[i].g);
            EXPECT_EQ(e[2], table[i].r);
            EXPECT_EQ(e[3], 0);
        }
        // The colour of pixel (x, y), y counted from the top.
        auto colour = [&](int x, int y) -> Rgb {
            // The last stored row is the top of the picture: y = 0 reads row 49 and y = 49 reads
            // row 0.
            const unsigned char* row = p + offset + static_cast<std::size_t>(49 - y) * c.rowSize;
            if (c.bits >= 24) {
                const unsigned char* px = row + x * (c.bits / 8);
                return {px[2], px[1], px[0]};
            }
            // The leftmost pixel sits in the highest bits. At 4 bits x = 59 is the low half of
            // byte 29; at 1 bit it is byte 7 shifted right by 4, since 59 % 8 is 3.
            int index = c.bits == 8   ? row[x]
                        : c.bits == 4 ? (row[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0xF
                                      : (row[x / 8] >> (7 - x % 8)) & 1;
            return table[static_cast<std::size_t>(index)];
        };
        Rgb top = colour(10, 0), middle = colour(10, 25), bottom = colour(10, 49);
        Rgb edge = colour(59, 25);
        EXPECT_EQ(edge.r + edge.g + edge.b, 765);
        if (c.bits == 1) {
            // Black and white only: the dark colours all become black.
            EXPECT_EQ(top.r + top.g + top.b, 0);
            EXPECT_EQ(bottom.r + bottom.g + bottom.b, 0);
            continue;
        }
        // Direct colours must come back exactly, while a colour table only holds near matches, and
        // 16 entries lie further apart than 256. Channels that were 0 must stay 0 in either case.
        int tolerance = c.bits >= 24 ? 0 : c.bits == 8 ? 30 : 80;
        EXPECT_NEAR(top.r, 250, tolerance);
        EXPECT_EQ(top.g + top.b, 0);
        EXPECT_NEAR(middle.g, 200, tolerance);
        EXPECT_EQ(middle.r + middle.b, 0);
        EXPECT_NEAR(bottom.b, 240, tolerance);
        EXPECT_EQ(bottom.r + bottom.g, 0);
        // Padding bytes stay zero.
        std::size_t used = (static_cast<std::size_t>(c.bits) * 60 + 7) / 8;
        for (std::size_t at = used; at < c.rowSize; ++at) {
            EXPECT_EQ(p[offset + at], 0);
        }
        if (c.bits == 32) {
            EXPECT_EQ(p[offset + 3], 0);  // the fourth byte of a pixel
        }
    }
}

TEST(Bitmap, RefusesWhatItCannotWrite) {
    std::vector<unsigned char> rgb = Picture();
    // Starts at a value other than 0 so the check below proves that a refusal resets it.
    std::size_t length = 7;
    // 16 is a valid display depth but not a bit count the encoder writes; the depth mapping above
    // turns it into 24.
    EXPECT_FALSE(EncodeBitmapFile(rgb.data(), 60, 50, 16, length));
    EXPECT_EQ(length, 0u);
    EXPECT_FALSE(EncodeBitmapFile(rgb.data(), 0, 50, 32, length));
    EXPECT_FALSE(EncodeBitmapFile(nullptr, 60, 50, 32, length));
}

}  // namespace
}  // namespace platform
