// Windows bitmap thumbnails.
#include <algorithm>
#include <array>
#include <bit>

#include "ThumbDecode.h"
#include "ThumbResample.h"

namespace depot::thumb {

namespace {

// Turns the bytes of a bitmap file into a thumbnail, working straight from the caller's span.
// BmpThumbnail reads and checks the header first, then loads a palette for 8 bits and below or
// builds a Field per channel for 16 and 32 bits. Run-length pixels go through DecodeRle, the other
// layouts through a loop over fixed-size rows. Both paths expand one row at a time to red, green,
// blue and hand it to a Resampler under its top-down row number, so the full-size picture is never
// held expanded. Every refusal gives nullopt, and the size limits are tested before a Resampler or
// row buffer is built.
constexpr std::uint32_t kRgb = 0;
constexpr std::uint32_t kRle8 = 1;
constexpr std::uint32_t kRle4 = 2;
constexpr std::uint32_t kBitFields = 3;

// Assembles the value byte by byte, low byte first, so neither the host's byte order nor the
// alignment of p matters. The caller must have checked that the bytes exist.
std::uint32_t U16(const unsigned char* p) {
    return p[0] | (p[1] << 8);
}
std::uint32_t U32(const unsigned char* p) {
    // The top byte is widened to unsigned before its shift; as a plain int, a byte of 0x80 or more
    // would reach the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// A channel of a bit-field pixel, scaled to 0-255.
struct Field {
    std::uint32_t mask = 0;
    int shift = 0;
    std::uint32_t max = 0;

    explicit Field(std::uint32_t m) : mask(m) {
        // A zero mask has no lowest set bit: countr_zero would give 32, and shifting by that is
        // undefined. Such a channel keeps max at 0 and reads as 0.
        if (m != 0) {
            // For mask 0x7C00 the shift is 10 and max is 31, so a channel value of 16 becomes 16 *
            // 255 / 31 = 131, and 31 becomes 255.
            shift = std::countr_zero(m);
            max = m >> shift;
        }
    }
    unsigned char Of(std::uint32_t v) const {
        if (max == 0) {
            return 0;
        }
        // The product is taken in 64 bits because a wide mask times 255 overflows 32. The masked
        // value never exceeds max, so the result fits a byte.
        return static_cast<unsigned char>(static_cast<std::uint64_t>((v & mask) >> shift) * 255u /
                                          max);
    }
};

using Palette = std::array<std::array<unsigned char, 3>, 256>;

// The pixels of a run-length bitmap (8 or 4 bits, rows bottom-up): pairs of
// a count and an index (4 bits: two indices taking turns) fill a run; a 0
// starts an escape: 0 ends the line, 1 the bitmap, 2 moves right and up by
// the next two bytes, 3 to 255 take that many literal indices (padded to 16
// bits). Pixels the stream leaves out (a delta, an early end of line or of
// the bitmap) are black, as Windows shows them. Nothing for a stream that
// ends before its end of bitmap or writes past a row.
bool DecodeRle(const unsigned char* b, std::size_t at, std::size_t size, int bits,
               std::int64_t width, std::int64_t height, const Palette& palette,
               Resampler& resampler) {
    const std::size_t w = static_cast<std::size_t>(width);
    std::vector<unsigned char> rgb(w * 3, 0);
    std::int64_t row = 0;  // in file order: 0 is the bottom row
    std::size_t x = 0;
    // Writes at x without a check of its own: callers first make sure that the whole run fits in
    // the row.
    auto put = [&](unsigned index) {
        const auto& c = palette[index & 0xFF];
        std::copy(c.begin(), c.end(), &rgb[x * 3]);
        ++x;
    };
    // Hands over the row as filled so far, then blacks the buffer, so pixels skipped in the next
    // row come out black. Calls past the top row emit nothing but still advance row, which lets a
    // delta overshoot and be caught afterwards.
    auto nextRow = [&] {
        if (row < height) {
            resampler.PutRow(static_cast<int>(height - 1 - row), rgb.data());
        }
        std::fill(rgb.begin(), rgb.end(), 0);
        ++row;
        x = 0;
    };
    // Each pass consumes at least two bytes or returns, so a stream that draws nothing still ends
    // at size.
    while (row < height) {
        if (at + 2 > size) {
            return false;  // cut short
        }
        const unsigned count = b[at];
        const unsigned code = b[at + 1];
        at += 2;
        if (count > 0) {
            // A run may end exactly at the row's edge: with w = 10 and x = 8, a count of 2 fits
            // and 3 is refused.
            if (x + count > w) {
                return false;
            }
            for (unsigned i = 0; i < count; ++i) {
                // With 4 bits, count 5 and code 0x3A give the indices 3, 10, 3, 10, 3.
                put(bits == 8 ? code : (i % 2 == 0 ? code >> 4 : code & 0x0F));
            }
        } else if (code == 0) {
            nextRow();
        } else if (code == 1) {
            // Flushes the row in progress and then black ones, so the resampler gets every row.
            while (row < height) {
                nextRow();
            }
            return true;
        } else if (code == 2) {
            if (at + 2 > size) {
                return false;
            }
            std::size_t right = b[at];
            unsigned up = b[at + 1];
            at += 2;
            // Saved before the loop because nextRow sets x to 0. From x = 4, a delta of 3 right
            // and 2 up emits the current row and one black row, then resumes at column 7.
            std::size_t column = x + right;
            for (unsigned i = 0; i < up; ++i) {
                nextRow();
            }
            // A delta may not climb past the top row, whereas a plain end of line there simply
            // finishes the picture.
            if (column > w || (row >= height && (right > 0 || up > 0))) {
                return false;
            }
            x = column;
        } else {
            // Five 4-bit indices take 3 bytes, padded to 4; three 8-bit ones also take 3, padded
            // to 4.
            const std::size_t bytes = bits == 8 ? code : (code + 1) / 2;
            const std::size_t padded = (bytes + 1) & ~std::size_t{1};
            if (at + padded > size || x + code > w) {
                return false;
            }
            for (unsigned i = 0; i < code; ++i) {
                put(bits == 8 ? b[at + i]
                              : (i % 2 == 0 ? b[at + i / 2] >> 4 : b[at + i / 2] & 0x0F));
            }
            at += padded;
        }
    }
    // Every row given: an end of bitmap may still follow; nothing else is read.
    return true;
}

}  // namespace

std::optional<Picture> BmpThumbnail(std::span<const unsigned char> bytes) {
    const std::size_t size = bytes.size();
    const unsigned char* b = bytes.data();
    // 26 bytes cover the file header and the smallest info header, so the core-header reads below
    // need no further check.
    if (size < 14 + 12 || b[0] != 'B' || b[1] != 'M') {
        return std::nullopt;
    }
    const std::uint64_t pixelsAt = U32(b + 10);
    const std::uint32_t headerSize = U32(b + 14);
    std::int64_t width;
    std::int64_t height;
    std::uint32_t bits;
    std::uint32_t compression = kRgb;
    std::uint32_t coloursUsed = 0;
    std::size_t entrySize = 4;
    if (headerSize == 12) {  // the OS/2 core header
        width = U16(b + 18);
        height = U16(b + 20);
        bits = U16(b + 24);
        entrySize = 3;
    } else if (headerSize >= 40 && headerSize <= 124 && 14 + headerSize <= size) {
        width = static_cast<std::int32_t>(U32(b + 18));
        height = static_cast<std::int32_t>(U32(b + 22));
        bits = U16(b + 28);
        compression = U32(b + 30);
        coloursUsed = U32(b + 46);
    } else {
        return std::nullopt;
    }
    const bool topDown = height < 0;
    if (topDown) {
        // Negated in 64 bits, where even the lowest 32-bit value has a positive counterpart.
        height = -height;
    }
    if (width <= 0 || height <= 0 || width > 65535 || height > 65535 ||
        static_cast<std::uint64_t>(width * height) > kMaxPixels) {
        return std::nullopt;
    }

    // Masks of bit-field pixels: in the header (52 bytes and more) or right
    // after a 40-byte one.
    std::uint32_t masks[3] = {0x00FF0000, 0x0000FF00, 0x000000FF};
    if (bits == 16) {
        masks[0] = 0x7C00;
        masks[1] = 0x03E0;
        masks[2] = 0x001F;
    }
    std::size_t tableAt = 14 + headerSize;
    if (compression == kBitFields) {
        if ((bits != 16 && bits != 32) || 14 + 40 + 12 > size) {
            return std::nullopt;
        }
        for (int i = 0; i < 3; ++i) {
            masks[i] = U32(b + 54 + 4 * i);
        }
        if (headerSize == 40) {
            tableAt += 12;
        }
    } else if (compression == kRle8 || compression == kRle4) {
        // Run-length rows run bottom-up only, 8 bits with the one, 4 with the other.
        if (topDown || bits != (compression == kRle8 ? 8u : 4u)) {
            return std::nullopt;
        }
    } else if (compression != kRgb ||
               (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)) {
        return std::nullopt;
    }
    const Field red(masks[0]), green(masks[1]), blue(masks[2]);

    // Starts all black, so an index beyond the entries the file supplies gives black.
    Palette palette{};
    if (bits <= 8) {
        // A count of 0 means a full table, such as 16 entries for 4 bits. The checks above leave
        // only 1, 4 or 8 here.
        std::size_t entries = coloursUsed == 0 ? (1u << bits) : coloursUsed;
        if (entries > (1u << bits)) {
            return std::nullopt;
        }
        if (tableAt + entries * entrySize > size) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < entries; ++i) {
            const unsigned char* e = b + tableAt + i * entrySize;
            // File entries run blue, green, red; a fourth byte, where present, is skipped.
            palette[i] = {e[2], e[1], e[0]};
        }
    }

    if (compression == kRle8 || compression == kRle4) {
        if (pixelsAt >= size) {
            return std::nullopt;
        }
        Resampler resampler(static_cast<int>(width), static_cast<int>(height), kWidth, kHeight);
        if (!DecodeRle(b, static_cast<std::size_t>(pixelsAt), size, static_cast<int>(bits), width,
                       height, palette, resampler)) {
            return std::nullopt;
        }
        return resampler.Finish();
    }
    // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, which round up to 16 bytes.
    const std::uint64_t stride = (static_cast<std::uint64_t>(bits) * width + 31) / 32 * 4;
    // Testing pixelsAt first keeps the subtraction from wrapping below zero.
    if (pixelsAt > size || stride * static_cast<std::uint64_t>(height) > size - pixelsAt) {
        return std::nullopt;  // truncated
    }
    const std::size_t w = static_cast<std::size_t>(width);
    Resampler resampler(static_cast<int>(width), static_cast<int>(height), kWidth, kHeight);
    std::vector<unsigned char> rgb(w * 3);
    for (std::int64_t row = 0; row < height; ++row) {
        const unsigned char* p = b + pixelsAt + stride * static_cast<std::uint64_t>(row);
        for (std::size_t x = 0; x < w; ++x) {
            unsigned char* q = &rgb[x * 3];
            switch (bits) {
                case 1:
                case 4:
                case 8: {
                    std::size_t bit = x * bits;
                    // The leftmost pixel sits in the highest bits. With 4 bits, x = 3 starts at
                    // bit 12: byte 1, shift 0, the low half.
                    unsigned index = (p[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                    q[0] = palette[index][0];
                    q[1] = palette[index][1];
                    q[2] = palette[index][2];
                    break;
                }
                case 16: {
                    std::uint32_t v = U16(p + 2 * x);
                    q[0] = red.Of(v);
                    q[1] = green.Of(v);
                    q[2] = blue.Of(v);
                    break;
                }
                case 24:
                    q[0] = p[3 * x + 2];
                    q[1] = p[3 * x + 1];
                    q[2] = p[3 * x];
                    break;
                default: {
                    std::uint32_t v = U32(p + 4 * x);
                    q[0] = red.Of(v);
                    q[1] = green.Of(v);
                    q[2] = blue.Of(v);
                }
            }
        }
        // In a bottom-up file of height 50, the first stored row is picture row 49.
        resampler.PutRow(static_cast<int>(topDown ? row : height - 1 - row), rgb.data());
    }
    return resampler.Finish();
}

}  // namespace depot::thumb
