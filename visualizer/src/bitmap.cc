/*
 * Builds a 24-bit bottom-up bitmap in memory from a top-down BGR frame and hands the finished
 * bytes to an atomic file write. Bad dimensions or a null frame give an empty string, which
 * WriteBitmapFile turns into false before touching the disk.
 */
#include "bitmap.h"

#include <cstring>

#include "platform/coding.h"
#include "platform/fs.h"

namespace visualizer {

std::string EncodeBitmap(int width, int height, size_t stride, const uint8_t* top_down_bgr) {
    if (width <= 0 || height <= 0 || top_down_bgr == nullptr) {
        return {};
    }
    const size_t row = BitmapRowBytes(width);
    const size_t pixels = row * static_cast<size_t>(height);
    // Zero fill supplies the header fields not set below and the padding at the end of each row.
    std::string out(54 + pixels, '\0');
    // File header (14 bytes) and info header (40 bytes), little-endian.
    auto* header = reinterpret_cast<unsigned char*>(out.data());
    header[0] = 'B';
    header[1] = 'M';
    platform::EncodeFixed32(header + 2, static_cast<uint32_t>(pixels + 54));
    platform::EncodeFixed32(header + 10, 54);
    platform::EncodeFixed32(header + 14, 40);
    platform::EncodeFixed32(header + 18, static_cast<uint32_t>(width));
    platform::EncodeFixed32(header + 22, static_cast<uint32_t>(height));
    platform::EncodeFixed16(header + 26, 1);
    platform::EncodeFixed16(header + 28, 24);
    const size_t used = static_cast<size_t>(width) * 3;
    for (int y = 0; y < height; ++y) {
        // File row 0 takes the last source row, height - 1. At width 5, 15 bytes are copied into a
        // row of 16.
        const uint8_t* src = top_down_bgr + stride * static_cast<size_t>(height - 1 - y);
        std::memcpy(out.data() + 54 + row * static_cast<size_t>(y), src, used);
    }
    return out;
}

bool WriteBitmapFile(const std::string& path, int width, int height, size_t stride,
                     const uint8_t* top_down_bgr) {
    std::string bytes = EncodeBitmap(width, height, stride, top_down_bgr);
    return !bytes.empty() && !path.empty() && platform::WriteFileAtomically(path, bytes);
}

}  // namespace visualizer
