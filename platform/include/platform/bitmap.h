// Device-independent bitmaps: the stand-in for GDI's conversion of a picture
// into the bytes of a Windows bitmap file at the display's colour depth.
//
// The display has no colour depth of its own here: it is the setting
// TABULO_DISPLAY_DEPTH (bits per pixel of the display, 32 when unset or not a
// whole number).
#pragma once

#include "platform/platform_export.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace platform {

struct Rgb {
    std::uint8_t r, g, b;
};

// The display depth setting, read on every call.
PLATFORM_EXPORT int DisplayDepth();

// Bits per pixel of a bitmap for a display depth: 1 (depth 1 or less), 4 (2
// to 4), 8 (5 to 8), 24 (9 to 24) or 32 (25 or more).
PLATFORM_EXPORT int BitmapBitsForDepth(int depth);

// The colour table written for 1, 4 and 8 bits per pixel: black and white;
// the 16 standard colours of the Windows palette; those 16, then the 6 x 6 x
// 6 colour cube of levels 0, 51, ..., 255, then 24 greys. Empty otherwise.
PLATFORM_EXPORT std::span<const Rgb> BitmapPalette(int bitsPerPixel);

// The bytes of a bitmap file of the picture: a 14-byte file header ("BM",
// file size, two zero words, offset of the pixels), a 40-byte information
// header (width, positive height, 1 plane, the bits per pixel, no
// compression, every further field 0), the colour table (4 bytes an entry:
// blue, green, red, 0) and the rows bottom-up, each padded to a multiple of 4
// bytes. Palette pictures map every pixel to its nearest table entry.
//
// `rgb` holds `height` rows top-down of `width` pixels, 3 bytes each (red,
// green, blue). Returns a new array (release with delete[]) of `length`
// bytes, or null for a size or bit count it cannot write.
PLATFORM_EXPORT std::unique_ptr<unsigned char[]> EncodeBitmapFile(const unsigned char* rgb,
                                                                  int width, int height,
                                                                  int bitsPerPixel,
                                                                  std::size_t& length);

}  // namespace platform
