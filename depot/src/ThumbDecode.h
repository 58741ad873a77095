// The picture decoders of the thumbnails: each reads a whole file's bytes and
// gives the picture scaled to the thumbnail size, or nothing when the bytes
// are not a picture of its format it can read (truncated, corrupt, of
// another format, or of a declared size beyond the pixel bound).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "depot/depot_export.h"

namespace depot::thumb {

constexpr int kWidth = 60;
constexpr int kHeight = 50;

// Pictures of more pixels than this (as their headers declare them) are
// refused before anything is allocated for them.
constexpr std::uint64_t kMaxPixels = 100'000'000;
// Pictures that must be held whole while they decode (interlaced PNG) are
// refused above this.
constexpr std::uint64_t kMaxHeldPixels = 32'000'000;
// A JPEG decoder's own working memory (progressive files keep every
// coefficient) stays below this.
constexpr long kMaxJpegMemory = 512L << 20;

// kWidth x kHeight pixels, rows top-down, 3 bytes each (red, green, blue).
using Picture = std::vector<unsigned char>;

// JPEG through libjpeg-turbo, decoded at the smallest DCT scale that still
// covers the thumbnail, and turned as its EXIF orientation says.
std::optional<Picture> JpegThumbnail(std::span<const unsigned char> bytes);
// PNG through libpng; transparency over black.
std::optional<Picture> PngThumbnail(std::span<const unsigned char> bytes);
// Windows bitmaps: 1, 4, 8, 16, 24 and 32 bits per pixel, uncompressed or
// with bit fields, bottom-up or top-down; 8 and 4 bits run-length coded.
std::optional<Picture> BmpThumbnail(std::span<const unsigned char> bytes);

// (Exported for the tests.) The size at which a JPEG is decoded: scale num/8, and the decoded size.
struct JpegScale {
    int num = 8;
    int width = 0;
    int height = 0;
    int orientation = 1;
    // The picture's own size at that scale (the decoded size rounds it up).
    double extentWidth = 0;
    double extentHeight = 0;
};
DEPOT_EXPORT std::optional<JpegScale> JpegDecodeScale(std::span<const unsigned char> bytes);

// The orientation (1 to 8) an EXIF block (the content of an APP1 marker,
// starting "Exif\0\0") gives; 1 when it gives none or is malformed.
DEPOT_EXPORT int ExifOrientation(std::span<const unsigned char> app1);

}  // namespace depot::thumb
