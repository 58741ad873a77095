#include "bitmap.h"

#include <cstring>

#include "platform/fs.h"

namespace visualizer {

namespace {

void Put16(std::string& out, size_t at, uint16_t v) {
    out[at] = static_cast<char>(v & 0xFF);
    out[at + 1] = static_cast<char>(v >> 8);
}

void Put32(std::string& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

}  // namespace

std::string EncodeBitmap(int width, int height, size_t stride, const uint8_t* top_down_bgr) {
    if (width <= 0 || height <= 0 || top_down_bgr == nullptr) {
        return {};
    }
    const size_t row = BitmapRowBytes(width);
    const size_t pixels = row * static_cast<size_t>(height);
    std::string out(54 + pixels, '\0');
    out[0] = 'B';
    out[1] = 'M';
    Put32(out, 2, static_cast<uint32_t>(pixels + 54));
    Put32(out, 10, 54);
    Put32(out, 14, 40);
    Put32(out, 18, static_cast<uint32_t>(width));
    Put32(out, 22, static_cast<uint32_t>(height));
    Put16(out, 26, 1);
    Put16(out, 28, 24);
    const size_t used = static_cast<size_t>(width) * 3;
    for (int y = 0; y < height; ++y) {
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
