/*
 * Transfers whole buffers through descriptors, hiding short transfers and interrupted calls, and
 * closes what a UniqueFd holds. The write functions return false with errno set; the read
 * functions return the byte count, smaller than asked only at end of input, or -1. With
 * TABULO_TEST_HOOKS each write function first asks InjectedFault, which runs on the counters that
 * FailNthWrite arms and ClearWriteFaults disarms; without it that check is a constant false.
 */
#include "platform/fd.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {
namespace {

#ifdef TABULO_TEST_HOOKS
// The fault injection state of the test builds. platform is one shared
// library, so this one object serves the writes of every library in the
// process.
struct WriteFaults {
    // > 0 counts writes down to the failing one; -1 fails every write.
    std::atomic<long> countdown{0};
    std::atomic<int> error{0};
    std::atomic<bool> persistent{false};
    std::atomic<bool> fired{false};
};
WriteFaults write_faults;

// True when this write is to fail (errno is then set).
bool InjectedFault() {
    if (write_faults.countdown.load(std::memory_order_relaxed) == 0) {
        return false;
    }
    // With a countdown of 3, two calls see 2 and 1 and pass, and the third sees 0 and fails.
    long left = write_faults.countdown.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left > 0) {
        return false;
    }
    // Another thread took the failing turn between the load and the subtraction, so this write
    // passes and the counter is disarmed again.
    if (left < 0 && !write_faults.persistent.load(std::memory_order_acquire)) {
        write_faults.countdown.store(0, std::memory_order_relaxed);
        return false;
    }
    if (left == 0 && !write_faults.persistent.load(std::memory_order_acquire)) {
        write_faults.countdown.store(0, std::memory_order_relaxed);
    } else {
        // Parked at -1, the next call gets -2, skips both early returns above and fails as well.
        write_faults.countdown.store(-1, std::memory_order_relaxed);
    }
    write_faults.fired.store(true, std::memory_order_release);
    errno = write_faults.error.load(std::memory_order_relaxed);
    return true;
}
#else
// Production builds carry no fault injection.
constexpr bool InjectedFault() {
    return false;
}
#endif

}  // namespace

// The result of close is dropped here; Close is the way to learn of it.
void UniqueFd::Reset(int fd) {
    int old = std::exchange(fd_, fd);
    if (old >= 0) {
        ::close(old);
    }
}

// Gives up ownership before closing, so a failed close is not repeated on a number that may
// already be reused. Holding nothing counts as success.
bool UniqueFd::Close() {
    int old = Release();
    return old < 0 || ::close(old) == 0;
}

// After a failure part of the data may already be written. A fault is counted per call, not per
// system call, and strikes before the first byte.
bool WriteAll(int fd, const void* data, size_t size) {
    if (InjectedFault()) {
        return false;
    }
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A result of 0 does not set errno, so the caller gets a definite reason, and the loop
            // ends instead of spinning.
            if (n == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool SendAll(int fd, const void* data, size_t size) {
    if (InjectedFault()) {
        return false;
    }
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error; otherwise SIGPIPE would by default
        // end the process.
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EPIPE;
            }
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool PWriteAll(int fd, const void* data, size_t size, off_t offset) {
    if (InjectedFault()) {
        return false;
    }
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::pwrite(fd, p, size, offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        p += n;
        // pwrite leaves the file position alone, so the offset must advance along with the
        // pointer.
        offset += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

ssize_t ReadFull(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Bytes read before the error are not reported, though the descriptor has moved past them.
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t PReadFull(int fd, void* data, size_t size, off_t offset) {
    char* p = static_cast<char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, p + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

#ifdef TABULO_TEST_HOOKS
namespace testing {

void FailNthWrite(long n, int error, bool persistent) {
    write_faults.error.store(error, std::memory_order_relaxed);
    write_faults.persistent.store(persistent, std::memory_order_relaxed);
    write_faults.fired.store(false, std::memory_order_relaxed);
    // Stored last with release order, so a write that takes its turn from this count also sees the
    // error and flags above. An n of 0 or less arms nothing.
    write_faults.countdown.store(n > 0 ? n : 0, std::memory_order_release);
}

void ClearWriteFaults() {
    // The fired flag is left alone, so WriteFaultFired still answers after clearing.
    write_faults.countdown.store(0, std::memory_order_release);
    write_faults.persistent.store(false, std::memory_order_relaxed);
}

bool WriteFaultFired() {
    return write_faults.fired.load(std::memory_order_acquire);
}

}  // namespace testing
#endif
}  // namespace platform
