// Photo files: 24-bit Windows bitmaps (a 14-byte file header, a 40-byte info
// header, then the pixels) with rows bottom-up, as a camera delivers RGB24.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace visualizer {

// Bytes of one bitmap row of `width` 24-bit pixels (padded to 4 bytes).
constexpr size_t BitmapRowBytes(int width) {
    return (static_cast<size_t>(width) * 3 + 3) & ~static_cast<size_t>(3);
}

// The bitmap of a BGR frame whose rows are stored top-down `stride` bytes
// apart: the file holds them bottom-up. Empty for a size of 0 or less.
std::string EncodeBitmap(int width, int height, size_t stride, const uint8_t* top_down_bgr);

// Writes the bitmap beside `path` and renames it into place, so a reader sees
// no half-written photo. False when it cannot be written.
bool WriteBitmapFile(const std::string& path, int width, int height, size_t stride,
                     const uint8_t* top_down_bgr);

}  // namespace visualizer
