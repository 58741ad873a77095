// The output buffer of the encoders: bytes appended at a write position,
// little-endian whatever the host, growing in whole steps of 512 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/coding.h"

namespace parcelwire {

class ByteWriter {
  public:
    static constexpr std::size_t kStep = 512;

    ByteWriter() : buffer_(std::make_unique<unsigned char[]>(kStep)), capacity_(kStep) {}

    void PutU8(std::uint8_t v) { Append(&v, 1); }
    void PutU16(std::uint16_t v) {
        unsigned char b[2];
        platform::EncodeFixed16(b, v);
        Append(b, 2);
    }
    void PutI16(std::int16_t v) { PutU16(static_cast<std::uint16_t>(v)); }
    void PutU32(std::uint32_t v) {
        unsigned char b[4];
        platform::EncodeFixed32(b, v);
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

// Requests and data areas are read with the tree's one bounded reader.
using ByteReader = platform::ByteReader;

}  // namespace parcelwire
