// The output buffer of the encoders: bytes appended at a write position,
// little-endian whatever the host, growing in whole steps of 512 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace parcelwire {

class ByteWriter {
  public:
    static constexpr std::size_t kStep = 512;

    ByteWriter() : buffer_(std::make_unique<unsigned char[]>(kStep)), capacity_(kStep) {}

    void PutU8(std::uint8_t v) { Append(&v, 1); }
    void PutU16(std::uint16_t v) {
        unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
        Append(b, 2);
    }
    void PutI16(std::int16_t v) { PutU16(static_cast<std::uint16_t>(v)); }
    void PutU32(std::uint32_t v) {
        unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16),
                              static_cast<unsigned char>(v >> 24)};
        Append(b, 4);
    }
    void PutBytes(const void* p, std::size_t n) { Append(p, n); }

    const unsigned char* data() const { return buffer_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }

  private:
    void Append(const void* p, std::size_t n) {
        if (n == 0) {
            return;
        }
        if (size_ + n > capacity_) {
            std::size_t need = size_ + n - capacity_;
            std::size_t grown = capacity_ + (need + kStep - 1) / kStep * kStep;
            auto bigger = std::make_unique<unsigned char[]>(grown);
            std::memcpy(bigger.get(), buffer_.get(), size_);
            buffer_ = std::move(bigger);
            capacity_ = grown;
        }
        std::memcpy(buffer_.get() + size_, p, n);
        size_ += n;
    }

    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t capacity_;
    std::size_t size_ = 0;
};

// Reads little-endian fields from a byte range; a read that does not fit
// leaves the position and the target as they were.
class ByteReader {
  public:
    ByteReader(const unsigned char* p, std::size_t n) : p_(p), n_(p == nullptr ? 0 : n) {}

    std::size_t remaining() const { return n_ - pos_; }
    std::size_t position() const { return pos_; }

    bool GetU16(std::uint16_t& v) {
        if (remaining() < 2) {
            return false;
        }
        v = static_cast<std::uint16_t>(p_[pos_] | (p_[pos_ + 1] << 8));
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
        v = static_cast<std::uint32_t>(p_[pos_]) | (static_cast<std::uint32_t>(p_[pos_ + 1]) << 8) |
            (static_cast<std::uint32_t>(p_[pos_ + 2]) << 16) |
            (static_cast<std::uint32_t>(p_[pos_ + 3]) << 24);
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
    bool Skip(std::size_t n) {
        if (remaining() < n) {
            return false;
        }
        pos_ += n;
        return true;
    }
    const unsigned char* current() const { return p_ + pos_; }

  private:
    const unsigned char* p_;
    std::size_t n_;
    std::size_t pos_ = 0;
};

}  // namespace parcelwire
