/*
 * Turns top-down RGB pixels into a complete uncompressed Windows bitmap held in memory, at 1, 4,
 * 8, 24 or 32 bits per pixel. EncodeBitmapFile works out the sizes, then writes headers, colour
 * table and rows into one buffer. At 8 bits and fewer it stores for each pixel the index of the
 * closest entry in the table from BitmapPalette, the same table it writes to the file, so indices
 * and colours agree. DisplayDepth and BitmapBitsForDepth yield a bit count to pass in. No state is
 * kept between calls.
 */
#include "platform/bitmap.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

constexpr std::array<Rgb, 2> kTwoColours = {{{0, 0, 0}, {255, 255, 255}}};

// The standard 16 colours in the order of the Windows palette.
constexpr std::array<Rgb, 16> kSixteenColours = {{
    {0, 0, 0},
    {128, 0, 0},
    {0, 128, 0},
    {128, 128, 0},
    {0, 0, 128},
    {128, 0, 128},
    {0, 128, 128},
    {192, 192, 192},
    {128, 128, 128},
    {255, 0, 0},
    {0, 255, 0},
    {255, 255, 0},
    {0, 0, 255},
    {255, 0, 255},
    {0, 255, 255},
    {255, 255, 255},
}};

// Fills 16 + 6 * 6 * 6 + 24 = 256 entries: the sixteen colours at 0 to 15, a colour cube at 16 to
// 231, greys at 232 to 255. It runs at compile time, so a count that overran the table would fail
// the build.
constexpr std::array<Rgb, 256> MakeTwoFiftySix() {
    std::array<Rgb, 256> table{};
    std::size_t n = 0;
    for (const Rgb& c : kSixteenColours) {
        table[n++] = c;
    }
    for (int r = 0; r < 6; ++r) {
        for (int g = 0; g < 6; ++g) {
            for (int b = 0; b < 6; ++b) {
                // Steps of 51 span 0 to 255 exactly. Red 1, green 2, blue 3 lands at 16 + 36 + 12
                // + 3 = 67 as {51, 102, 153}.
                table[n++] = {static_cast<std::uint8_t>(r * 51), static_cast<std::uint8_t>(g * 51),
                              static_cast<std::uint8_t>(b * 51)};
            }
        }
    }
    // Greys between the cube's levels: 8, 18, ..., 238.
    for (int i = 0; i < 24; ++i) {
        auto v = static_cast<std::uint8_t>(8 + 10 * i);
        table[n++] = {v, v, v};
    }
    return table;
}

constexpr std::array<Rgb, 256> kTwoFiftySixColours = MakeTwoFiftySix();

void PutU16(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void PutU32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

// Linear search by squared RGB distance. The strict comparison keeps the lowest index on a tie:
// pure red gives 9, not its duplicate at 196 in the cube.
std::uint8_t Nearest(std::span<const Rgb> table, const unsigned char* px) {
    int best = 0;
    int bestDistance = INT_MAX;
    for (std::size_t i = 0; i < table.size(); ++i) {
        int dr = px[0] - table[i].r;
        int dg = px[1] - table[i].g;
        int db = px[2] - table[i].b;
        int d = dr * dr + dg * dg + db * db;
        if (d < bestDistance) {
            bestDistance = d;
            best = static_cast<int>(i);
        }
    }
    return static_cast<std::uint8_t>(best);
}

}  // namespace

// Unset, empty, malformed or out-of-range text gives 32. A number that parses is returned as it
// is, even 0 or a negative one.
int DisplayDepth() {
    const char* text = std::getenv("TABULO_DISPLAY_DEPTH");
    if (text == nullptr || *text == '\0') {
        return 32;
    }
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) {
        return 32;
    }
    return static_cast<int>(v);
}

// Rounds up to a bit count the encoder accepts: 16 becomes 24, and 0 or less becomes 1.
int BitmapBitsForDepth(int depth) {
    if (depth <= 1) {
        return 1;
    }
    if (depth <= 4) {
        return 4;
    }
    if (depth <= 8) {
        return 8;
    }
    if (depth <= 24) {
        return 24;
    }
    return 32;
}

std::span<const Rgb> BitmapPalette(int bitsPerPixel) {
    switch (bitsPerPixel) {
        case 1:
            return kTwoColours;
        case 4:
            return kSixteenColours;
        case 8:
            return kTwoFiftySixColours;
        default:
            return {};
    }
}

// Expects width * height * 3 bytes without row padding. On refusal the result is null and length
// is 0.
std::unique_ptr<unsigned char[]> EncodeBitmapFile(const unsigned char* rgb, int width, int height,
                                                  int bitsPerPixel, std::size_t& length) {
    length = 0;
    if (rgb == nullptr || width <= 0 || height <= 0 || width > 65535 || height > 65535 ||
        (bitsPerPixel != 1 && bitsPerPixel != 4 && bitsPerPixel != 8 && bitsPerPixel != 24 &&
         bitsPerPixel != 32)) {
        return nullptr;
    }
    std::span<const Rgb> table = BitmapPalette(bitsPerPixel);
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    // Rows are padded to whole 32-bit words: 3 pixels at 24 bits are 72 bits, and (72 + 31) / 32 *
    // 4 = 12 bytes.
    const std::size_t rowSize = (static_cast<std::size_t>(bitsPerPixel) * w + 31) / 32 * 4;
    const std::size_t tableSize = table.size() * 4;
    // A 14-byte file header and a 40-byte info header precede the table.
    const std::size_t offset = 54 + tableSize;
    const std::size_t size = offset + rowSize * h;
    if (size > UINT32_MAX) {
        return nullptr;
    }
    // The trailing parentheses zero the buffer. The header fields not set below, the row padding,
    // the fourth byte at 32 bits and the |= on packed rows all rely on it.
    std::unique_ptr<unsigned char[]> out(new unsigned char[size]());

    unsigned char* p = out.get();
    p[0] = 'B';
    p[1] = 'M';
    PutU32(p + 2, static_cast<std::uint32_t>(size));
    PutU32(p + 10, static_cast<std::uint32_t>(offset));
    PutU32(p + 14, 40);
    PutU32(p + 18, static_cast<std::uint32_t>(width));
    PutU32(p + 22, static_cast<std::uint32_t>(height));
    PutU16(p + 26, 1);
    PutU16(p + 28, static_cast<std::uint32_t>(bitsPerPixel));
    for (std::size_t i = 0; i < table.size(); ++i) {
        unsigned char* e = p + 54 + 4 * i;
        e[0] = table[i].b;
        e[1] = table[i].g;
        e[2] = table[i].r;
    }

    for (std::size_t y = 0; y < h; ++y) {
        // A positive height in the header means the bottom row comes first, so file row 0 takes
        // source row h - 1.
        const unsigned char* src = rgb + (h - 1 - y) * w * 3;
        unsigned char* row = p + offset + y * rowSize;
        for (std::size_t x = 0; x < w; ++x) {
            const unsigned char* px = src + 3 * x;
            switch (bitsPerPixel) {
                case 32:
                    row[4 * x] = px[2];
                    row[4 * x + 1] = px[1];
                    row[4 * x + 2] = px[0];
                    break;
                case 24:
                    row[3 * x] = px[2];
                    row[3 * x + 1] = px[1];
                    row[3 * x + 2] = px[0];
                    break;
                case 8:
                    row[x] = Nearest(table, px);
                    break;
                case 4:
                    row[x / 2] |=
                        static_cast<unsigned char>(Nearest(table, px) << (x % 2 == 0 ? 4 : 0));
                    break;
                default:
                    // The leftmost pixel is the highest bit: x = 10 goes to byte 1, shifted by 5.
                    row[x / 8] |= static_cast<unsigned char>(Nearest(table, px) << (7 - x % 8));
            }
        }
    }
    length = size;
    return out;
}

}  // namespace platform
