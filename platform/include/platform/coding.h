// Fixed-width little-endian numbers in byte buffers, and a reader that never
// goes past the end of its range. Every wire format and binary file of the
// tree (the resource service's packets, folder listings, bitmaps) is written
// and read through these, whatever the host's byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline void EncodeFixed16(unsigned char* out, std::uint16_t v) {
    out[0] = static_cast<unsigned char>(v);
    out[1] = static_cast<unsigned char>(v >> 8);
}

inline void EncodeFixed32(unsigned char* out, std::uint32_t v) {
    out[0] = static_cast<unsigned char>(v);
    out[1] = static_cast<unsigned char>(v >> 8);
    out[2] = static_cast<unsigned char>(v >> 16);
    out[3] = static_cast<unsigned char>(v >> 24);
}

inline std::uint16_t DecodeFixed16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t DecodeFixed32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Appending to a growing byte vector.
inline void PutFixed16(std::vector<unsigned char>& out, std::uint16_t v) {
    unsigned char b[2];
    EncodeFixed16(b, v);
    out.insert(out.end(), b, b + 2);
}

inline void PutFixed32(std::vector<unsigned char>& out, std::uint32_t v) {
    unsigned char b[4];
    EncodeFixed32(b, v);
    out.insert(out.end(), b, b + 4);
}

inline void PutBytes(std::vector<unsigned char>& out, const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    out.insert(out.end(), b, b + n);
}

inline void PutBytes(std::vector<unsigned char>& out, std::string_view text) {
    PutBytes(out, text.data(), text.size());
}

// Reads little-endian fields from a byte range, front to back. A read that
// does not fit in what remains fails and leaves both the position and its
// target as they were, so a caller may go on reading at the same place.
class ByteReader {
  public:
    ByteReader(const unsigned char* p, std::size_t n) : p_(p), n_(p == nullptr ? 0 : n) {}
    explicit ByteReader(std::span<const unsigned char> bytes)
        : ByteReader(bytes.data(), bytes.size()) {}

    std::size_t remaining() const { return n_ - pos_; }
    std::size_t position() const { return pos_; }
    const unsigned char* current() const { return p_ + pos_; }

    bool GetU16(std::uint16_t& v) {
        if (remaining() < 2) {
            return false;
        }
        v = DecodeFixed16(p_ + pos_);
        pos_ += 2;
        return true;
    }
    bool GetI16(std::int16_t& v) {
        std::uint16_t u;
        if (!GetU16(u)) {
            return false;
        }
        v = static_cast<std::int16_t>(u);
        return true;
    }
    bool GetU32(std::uint32_t& v) {
        if (remaining() < 4) {
            return false;
        }
        v = DecodeFixed32(p_ + pos_);
        pos_ += 4;
        return true;
    }
    bool GetBytes(void* out, std::size_t n) {
        if (remaining() < n) {
            return false;
        }
        if (n > 0) {
            std::memcpy(out, p_ + pos_, n);
        }
        pos_ += n;
        return true;
    }
    // `n` bytes as text (any bytes, zeros included).
    bool GetText(std::size_t n, std::string& out) {
        if (remaining() < n) {
            return false;
        }
        out.assign(reinterpret_cast<const char*>(p_ + pos_), n);
        pos_ += n;
        return true;
    }
    // `n` bytes in place, without copying.
    bool GetSpan(std::size_t n, std::span<const unsigned char>& out) {
        if (remaining() < n) {
            return false;
        }
        out = std::span<const unsigned char>(p_ + pos_, n);
        pos_ += n;
        return true;
    }
    bool Skip(std::size_t n) {
        if (remaining() < n) {
            return false;
        }
        pos_ += n;
        return true;
    }

  private:
    const unsigned char* p_;
    std::size_t n_;
    std::size_t pos_ = 0;
};

}  // namespace platform
