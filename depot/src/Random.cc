// Random texts for cookies, confirmation codes and new passwords, drawn from
// the operating system's cryptographic generator.
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "depot/Depot.h"

namespace {

// A uniformly random value of 0..32767.
bool Draw15(unsigned& value) {
    unsigned char b[2];
    std::size_t got = 0;
    // getrandom may be interrupted by a signal or hand over fewer bytes than asked, so the loop
    // goes on until both bytes are there. On failure `value` is left unset and the callers give
    // up.
    while (got < sizeof b) {
        ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    value = (static_cast<unsigned>(b[0]) | (static_cast<unsigned>(b[1]) << 8)) & 0x7FFF;
    return true;
}

constexpr char kAlphabet[] = "_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

}  // namespace

long GetRandStr(int length, char* out) {
    if (out == nullptr || length < 0) {
        return 1;
    }
    for (int i = 0; i < length; ++i) {
        unsigned v;
        if (!Draw15(v)) {
            return 1;
        }
        // The alphabet has 63 characters, so the index runs from 0 to 62: v = 130 gives 130 % 63 =
        // 4, the character '3'.
        out[i] = kAlphabet[v % 63];
    }
    // No terminator is written here: the caller's buffer needs length + 1 bytes with a zero
    // already at out[length], or this check fails.
    return std::strlen(out) == static_cast<std::size_t>(length) ? 0 : 1;
}

long GetRandom(unsigned int count, char* out, int printable) {
    if (out == nullptr) {
        return 1;
    }
    for (unsigned i = 0; i < count; ++i) {
        unsigned v;
        if (!Draw15(v)) {
            return 1;
        }
        if (printable != 0) {
            // Yields 48..104, '0' to 'h'. The punctuation between digits and letters is folded
            // away: v = 10 gives 58, which becomes 'A'.
            int c = static_cast<int>(v % 57) + 48;
            if (c >= 58 && c <= 64) {
                c = 'A';
            } else if (c >= 91 && c <= 96) {
                c = 'a';
            }
            out[i] = static_cast<char>(c);
        } else {
            auto b = static_cast<signed char>(static_cast<unsigned char>(v / 126));
            if (b < 0) {
                b = static_cast<signed char>(-b);
            }
            if (b < 33) {
                b = static_cast<signed char>(b + 33);
            }
            out[i] = static_cast<char>(b);
        }
    }
    return std::strlen(out) == count ? 0 : 1;
}
