// Owned file descriptors and the full-length read and write loops that every
// part of the tree uses for raw descriptors (files, sockets, pipes).
#pragma once

#include "platform/platform_export.h"

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <utility>

namespace platform {

// A descriptor that is closed when its owner goes out of scope. Move-only.
class PLATFORM_EXPORT UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    explicit operator bool() const { return Valid(); }

    // Gives up ownership without closing.
    int Release() { return std::exchange(fd_, -1); }
    // Closes the current descriptor (if any) and owns `fd` instead.
    void Reset(int fd = -1);
    // Closes now; false with errno set when close reports a failure (for a
    // file, a write that may not have reached it).
    bool Close();

  private:
    int fd_ = -1;
};

// Writes all of `data`, retrying after EINTR and short writes. False with
// errno set when a write fails (a write of 0 bytes counts as ENOSPC).
PLATFORM_EXPORT bool WriteAll(int fd, const void* data, size_t size);
inline bool WriteAll(int fd, std::span<const std::byte> data) {
    return WriteAll(fd, data.data(), data.size());
}

// Writes all of `data` to a connected socket (send with MSG_NOSIGNAL, so a
// peer that has gone away is an EPIPE result, never a SIGPIPE), with the
// same rules as WriteAll. A send time-out (SO_SNDTIMEO) fails with EAGAIN.
PLATFORM_EXPORT bool SendAll(int fd, const void* data, size_t size);

// Writes all of `data` at `offset` (pwrite), with the same rules as WriteAll.
PLATFORM_EXPORT bool PWriteAll(int fd, const void* data, size_t size, off_t offset);

// Reads until `size` bytes have arrived or the end of the input, retrying
// after EINTR. Returns the number of bytes read (less than `size` only at the
// end of the input), or -1 with errno set on an error.
PLATFORM_EXPORT ssize_t ReadFull(int fd, void* data, size_t size);

// Reads at `offset` (pread) with the same rules as ReadFull.
PLATFORM_EXPORT ssize_t PReadFull(int fd, void* data, size_t size, off_t offset);

#ifdef TABULO_TEST_HOOKS
// Fault injection behind WriteAll, SendAll and PWriteAll, in the manner of a
// failing-malloc test: the Nth write call from now on (1-based) fails with
// `error`; with `persistent` every later write fails too. It exists only in
// the test builds (the build option TABULO_TEST_HOOKS, off in release builds),
// where it costs one relaxed atomic load per write.
namespace testing {
PLATFORM_EXPORT void FailNthWrite(long n, int error, bool persistent);
PLATFORM_EXPORT void ClearWriteFaults();
// True when a fault was injected since the last FailNthWrite.
PLATFORM_EXPORT bool WriteFaultFired();
}  // namespace testing
#endif

}  // namespace platform
