// Identifiers for new rows: 20 characters of Crockford base 32, whose
// alphabet is in ASCII order, so identifiers sort as they were made:
//
//   9 characters  milliseconds since 1970 (45 bits, enough until the year 3084)
//   5 characters  the process id (25 bits, more than Linux's largest pid)
//   6 characters  a per-process sequence (30 bits) that starts at a random value
//
// Within a process the time never goes back (a clock set back is held at the
// last value) and the sequence grows with every call; two processes that run
// at once have different ids; a process that reuses an old id and an old
// time is told apart by its random sequence start.
#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "toolbelt/Toolbelt.h"

namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

void Encode(std::uint64_t value, int digits, char* out) {
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = kAlphabet[value & 31];
        value >>= 5;
    }
}

struct Generator {
    std::mutex mutex;
    pid_t pid = 0;
    std::uint64_t lastMs = 0;
    std::uint32_t sequence = 0;

    void Next(char* out) {
        std::lock_guard lock(mutex);
        pid_t now = getpid();
        if (now != pid) {  // first call, or a forked child
            pid = now;
            std::uint32_t seed = 0;
            if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
                seed = static_cast<std::uint32_t>(
                    std::chrono::steady_clock::now().time_since_epoch().count());
            }
            sequence = seed & 0x1FFFFFFF;  // leaves room before the 30-bit wrap
        }
        auto ms =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
        if (ms < lastMs) {
            ms = lastMs;
        }
        lastMs = ms;
        sequence = (sequence + 1) & 0x3FFFFFFF;
        Encode(ms, 9, out);
        Encode(static_cast<std::uint64_t>(pid), 5, out + 9);
        Encode(sequence, 6, out + 14);
        out[20] = '\0';
    }
};

}  // namespace

char* GetGUID(char* buffer) {
    if (buffer == nullptr) {
        return nullptr;
    }
    static Generator generator;
    generator.Next(buffer);
    return buffer;
}
