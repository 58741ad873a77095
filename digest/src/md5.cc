// MD5 (RFC 1321) with the finishing step the system's salted digests rely on.
#include <bit>
#include <cstdint>
#include <cstring>

#include "digest/Digest.h"

namespace {

// Callers allocate the context themselves, so its size is part of the exported interface: 16 bytes
// of state, 8 of count and 64 of buffer, with no padding.
static_assert(sizeof(MD5_CTX) == 88);
// MD5Transform takes its state as unsigned int and hands the same array to Compress as uint32_t.
static_assert(sizeof(unsigned int) == sizeof(uint32_t));

// Reads a word through memcpy, so `p` may have any alignment; MD5Update passes addresses from the
// middle of the caller's input. The bytes 01 02 03 04 give 0x04030201 on either byte order.
inline uint32_t LoadLE32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap32(v);
    }
    return v;
}

inline void StoreLE32(unsigned char* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap32(v);
    }
    std::memcpy(p, &v, 4);
}

// The four rounds, written so that each step has a short dependency chain:
// F and I in their cheapest forms, G as two independent additions.
#define MD5_F(a, b, c, d, x, s, t)          \
    a += ((d ^ (b & (c ^ d))) + (x) + (t)); \
    a = std::rotl(a, s) + b;
// The two halves of G can be added one after the other because (d & b) and (~d & c) never have a
// bit in common, so no carry arises and the sum equals their OR. Like the other step macros, this
// expands to bare statements with unparenthesized arguments: pass plain variables, and don't use
// it as the body of an unbraced if.
#define MD5_G(a, b, c, d, x, s, t) \
    a += (x) + (t) + (~d & c);     \
    a += (d & b);                  \
    a = std::rotl(a, s) + b;
#define MD5_H(a, b, c, d, x, s, t)  \
    a += ((b ^ c ^ d) + (x) + (t)); \
    a = std::rotl(a, s) + b;
#define MD5_I(a, b, c, d, x, s, t)     \
    a += ((c ^ (b | ~d)) + (x) + (t)); \
    a = std::rotl(a, s) + b;

void Compress(uint32_t state[4], const unsigned char* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        x[i] = LoadLE32(block + 4 * i);
    }
    // The rounds work on copies because the starting values are still needed at the end, where
    // they are added to the results.
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    // Each step changes only its first argument. The argument order rotates instead of the values,
    // so after four steps every variable has been updated once and is back in its first role.
    MD5_F(a, b, c, d, x[0], 7, 0xd76aa478u)
    MD5_F(d, a, b, c, x[1], 12, 0xe8c7b756u)
    MD5_F(c, d, a, b, x[2], 17, 0x242070dbu)
    MD5_F(b, c, d, a, x[3], 22, 0xc1bdceeeu)
    MD5_F(a, b, c, d, x[4], 7, 0xf57c0fafu)
    MD5_F(d, a, b, c, x[5], 12, 0x4787c62au)
    MD5_F(c, d, a, b, x[6], 17, 0xa8304613u)
    MD5_F(b, c, d, a, x[7], 22, 0xfd469501u)
    MD5_F(a, b, c, d, x[8], 7, 0x698098d8u)
    MD5_F(d, a, b, c, x[9], 12, 0x8b44f7afu)
    MD5_F(c, d, a, b, x[10], 17, 0xffff5bb1u)
    MD5_F(b, c, d, a, x[11], 22, 0x895cd7beu)
    MD5_F(a, b, c, d, x[12], 7, 0x6b901122u)
    MD5_F(d, a, b, c, x[13], 12, 0xfd987193u)
    MD5_F(c, d, a, b, x[14], 17, 0xa679438eu)
    MD5_F(b, c, d, a, x[15], 22, 0x49b40821u)

    MD5_G(a, b, c, d, x[1], 5, 0xf61e2562u)
    MD5_G(d, a, b, c, x[6], 9, 0xc040b340u)
    MD5_G(c, d, a, b, x[11], 14, 0x265e5a51u)
    MD5_G(b, c, d, a, x[0], 20, 0xe9b6c7aau)
    MD5_G(a, b, c, d, x[5], 5, 0xd62f105du)
    MD5_G(d, a, b, c, x[10], 9, 0x02441453u)
    MD5_G(c, d, a, b, x[15], 14, 0xd8a1e681u)
    MD5_G(b, c, d, a, x[4], 20, 0xe7d3fbc8u)
    MD5_G(a, b, c, d, x[9], 5, 0x21e1cde6u)
    MD5_G(d, a, b, c, x[14], 9, 0xc33707d6u)
    MD5_G(c, d, a, b, x[3], 14, 0xf4d50d87u)
    MD5_G(b, c, d, a, x[8], 20, 0x455a14edu)
    MD5_G(a, b, c, d, x[13], 5, 0xa9e3e905u)
    MD5_G(d, a, b, c, x[2], 9, 0xfcefa3f8u)
    MD5_G(c, d, a, b, x[7], 14, 0x676f02d9u)
    MD5_G(b, c, d, a, x[12], 20, 0x8d2a4c8au)

    MD5_H(a, b, c, d, x[5], 4, 0xfffa3942u)
    MD5_H(d, a, b, c, x[8], 11, 0x8771f681u)
    MD5_H(c, d, a, b, x[11], 16, 0x6d9d6122u)
    MD5_H(b, c, d, a, x[14], 23, 0xfde5380cu)
    MD5_H(a, b, c, d, x[1], 4, 0xa4beea44u)
    MD5_H(d, a, b, c, x[4], 11, 0x4bdecfa9u)
    MD5_H(c, d, a, b, x[7], 16, 0xf6bb4b60u)
    MD5_H(b, c, d, a, x[10], 23, 0xbebfbc70u)
    MD5_H(a, b, c, d, x[13], 4, 0x289b7ec6u)
    MD5_H(d, a, b, c, x[0], 11, 0xeaa127fau)
    MD5_H(c, d, a, b, x[3], 16, 0xd4ef3085u)
    MD5_H(b, c, d, a, x[6], 23, 0x04881d05u)
    MD5_H(a, b, c, d, x[9], 4, 0xd9d4d039u)
    MD5_H(d, a, b, c, x[12], 11, 0xe6db99e5u)
    MD5_H(c, d, a, b, x[15], 16, 0x1fa27cf8u)
    MD5_H(b, c, d, a, x[2], 23, 0xc4ac5665u)

    MD5_I(a, b, c, d, x[0], 6, 0xf4292244u)
    MD5_I(d, a, b, c, x[7], 10, 0x432aff97u)
    MD5_I(c, d, a, b, x[14], 15, 0xab9423a7u)
    MD5_I(b, c, d, a, x[5], 21, 0xfc93a039u)
    MD5_I(a, b, c, d, x[12], 6, 0x655b59c3u)
    MD5_I(d, a, b, c, x[3], 10, 0x8f0ccc92u)
    MD5_I(c, d, a, b, x[10], 15, 0xffeff47du)
    MD5_I(b, c, d, a, x[1], 21, 0x85845dd1u)
    MD5_I(a, b, c, d, x[8], 6, 0x6fa87e4fu)
    MD5_I(d, a, b, c, x[15], 10, 0xfe2ce6e0u)
    MD5_I(c, d, a, b, x[6], 15, 0xa3014314u)
    MD5_I(b, c, d, a, x[13], 21, 0x4e0811a1u)
    MD5_I(a, b, c, d, x[4], 6, 0xf7537e82u)
    MD5_I(d, a, b, c, x[11], 10, 0xbd3af235u)
    MD5_I(c, d, a, b, x[2], 15, 0x2ad7d2bbu)
    MD5_I(b, c, d, a, x[9], 21, 0xeb86d391u)

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

extern "C" {

// The buffer is left unset: with a zero count, its bytes are written before they are read. A
// context that has been through MD5Final must come here again before it can start an unrelated
// message.
void MD5Init(MD5_CTX* context) {
    context->state[0] = 0x67452301u;
    context->state[1] = 0xefcdab89u;
    context->state[2] = 0x98badcfeu;
    context->state[3] = 0x10325476u;
    context->count[0] = context->count[1] = 0;
}

void MD5Transform(unsigned int state[4], const unsigned char block[64]) {
    Compress(state, block);
}

void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int length) {
    // The bit count also gives the fill level of the buffer: after 70 bytes it is 560, and 560 >>
    // 3 = 70, which leaves index 6.
    unsigned int index = (context->count[0] >> 3) & 0x3F;
    uint32_t bits = length << 3;
    context->count[0] += bits;
    // A sum smaller than what was added has wrapped: 0xFFFFFFF8 + 16 gives 8, so one is carried
    // into the high word.
    if (context->count[0] < bits) {
        ++context->count[1];
    }
    // These are the three bits that length << 3 shifted out; a length of 0x20000000 adds 0 to the
    // low word and 1 here.
    context->count[1] += length >> 29;

    // Between 1 and 64, so a zero length never enters the branch below and leaves `input` unread.
    // With index 60 and length 150, 4 bytes complete the buffer, blocks follow at 4 and 68, and
    // the last 18 bytes are kept.
    unsigned int partLen = 64 - index;
    unsigned int i = 0;
    if (length >= partLen) {
        std::memcpy(&context->buffer[index], input, partLen);
        Compress(context->state, context->buffer);
        // Whole blocks are compressed straight from the input: the buffer's
        // bytes past the kept remainder are never read again before they are
        // overwritten, so this gives the same context as copying them in.
        for (i = partLen; i + 63 < length; i += 64) {
            Compress(context->state, &input[i]);
        }
        index = 0;
    }
    if (length > i) {
        std::memcpy(&context->buffer[index], &input[i], length - i);
    }
}

void MD5Final(unsigned char digest[16], MD5_CTX* context) {
    // At most 63, since MD5Update compresses a buffer as soon as it is full, so there is room for
    // the 0x80 byte.
    unsigned int index = (context->count[0] >> 3) & 0x3F;
    context->buffer[index] = 0x80;
    // The bit length needs bytes 56 to 63. With 55 bytes held, 0x80 goes to byte 55 and everything
    // fits in one block; with 56, the length has to move to a second block.
    if (index >= 56) {
        std::memset(&context->buffer[index + 1], 0, 63 - index);
        Compress(context->state, context->buffer);
        std::memset(context->buffer, 0, 56);
    } else {
        std::memset(&context->buffer[index + 1], 0, 55 - index);
    }
    // Padding bypasses MD5Update, so the count still covers the message alone. It also decides
    // where a later MD5Update continues: after a 3-byte message, at buffer[3], over the 0x80.
    StoreLE32(&context->buffer[56], context->count[0]);
    StoreLE32(&context->buffer[60], context->count[1]);
    Compress(context->state, context->buffer);
    for (int i = 0; i < 4; ++i) {
        StoreLE32(&digest[4 * i], context->state[i]);
    }
    // Only the first chaining value is cleared; the salted digests continue
    // from the rest of this context.
    context->state[0] = 0;
}

}  // extern "C"
