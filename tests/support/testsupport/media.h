// Pictures, videos and bitmap files for the thumbnail and frame-grab tests:
// media made with the ffmpeg program, and the pixels of a bitmap file read
// back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testsupport/process.h"

namespace testsupport {

// Runs ffmpeg with `args` (after "-y -loglevel error"); true when it made
// something. FFMPEG_PROGRAM, when defined, names the program (a full path).
inline bool Ffmpeg(const std::vector<std::string>& args) {
#ifdef FFMPEG_PROGRAM
    std::vector<std::string> argv = {FFMPEG_PROGRAM};
#else
    std::vector<std::string> argv = {"/usr/bin/ffmpeg"};
#endif
    argv.insert(argv.end(), {"-nostdin", "-y", "-loglevel", "error"});
    argv.insert(argv.end(), args.begin(), args.end());
    e2e::Finished f = e2e::Run(argv);
    return f.status == 0;
}

struct Colour {
    int r, g, b;
};

// A bitmap file's header fields and its pixels at 24 or 32 bits per pixel.
class BitmapFile {
  public:
    explicit BitmapFile(const unsigned char* bytes, long length)
        : bytes_(bytes, bytes + (length > 0 ? length : 0)) {}

    bool valid() const { return bytes_.size() >= 54 && bytes_[0] == 'B' && bytes_[1] == 'M'; }
    uint32_t U32(std::size_t at) const {
        return bytes_[at] | (bytes_[at + 1] << 8) | (bytes_[at + 2] << 16) |
               (static_cast<uint32_t>(bytes_[at + 3]) << 24);
    }
    uint16_t U16(std::size_t at) const {
        return static_cast<uint16_t>(bytes_[at] | (bytes_[at + 1] << 8));
    }
    int width() const { return static_cast<int32_t>(U32(18)); }
    int height() const { return static_cast<int32_t>(U32(22)); }
    int bits() const { return U16(28); }
    std::size_t size() const { return bytes_.size(); }
    const std::vector<unsigned char>& bytes() const { return bytes_; }

    // Pixel (x, y), y counted from the top; 24 and 32 bits per pixel only.
    Colour At(int x, int y) const {
        std::size_t row = (static_cast<std::size_t>(bits()) * width() + 31) / 32 * 4;
        std::size_t at = U32(10) + static_cast<std::size_t>(height() - 1 - y) * row +
                         static_cast<std::size_t>(x) * (bits() / 8);
        return {bytes_[at + 2], bytes_[at + 1], bytes_[at]};
    }

  private:
    std::vector<unsigned char> bytes_;
};

}  // namespace testsupport
