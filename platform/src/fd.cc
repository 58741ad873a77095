#include "platform/fd.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform::detail {

// The fault injection state. platform is a static library linked into every
// shared library of the tree, so a plain hidden variable would exist once per
// library. This one is an inline variable of default visibility: the dynamic
// linker binds every library's copy to one object, so a test's FailNthWrite
// reaches the writes of every library in the process.
struct WriteFaults {
    // > 0 counts writes down to the failing one; -1 fails every write.
    std::atomic<long> countdown{0};
    std::atomic<int> error{0};
    std::atomic<bool> persistent{false};
    std::atomic<bool> fired{false};
};
inline __attribute__((visibility("default"))) WriteFaults write_faults;

}  // namespace platform::detail

namespace platform {
namespace {

// True when this write is to fail (errno is then set).
bool InjectedFault() {
    if (detail::write_faults.countdown.load(std::memory_order_relaxed) == 0) {
        return false;
    }
    long left = detail::write_faults.countdown.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left > 0) {
        return false;
    }
    if (left < 0 && !detail::write_faults.persistent.load(std::memory_order_acquire)) {
        detail::write_faults.countdown.store(0, std::memory_order_relaxed);
        return false;
    }
    if (left == 0 && !detail::write_faults.persistent.load(std::memory_order_acquire)) {
        detail::write_faults.countdown.store(0, std::memory_order_relaxed);
    } else {
        detail::write_faults.countdown.store(-1, std::memory_order_relaxed);
    }
    detail::write_faults.fired.store(true, std::memory_order_release);
    errno = detail::write_faults.error.load(std::memory_order_relaxed);
    return true;
}

}  // namespace

void UniqueFd::Reset(int fd) {
    int old = std::exchange(fd_, fd);
    if (old >= 0) {
        ::close(old);
    }
}

bool UniqueFd::Close() {
    int old = Release();
    return old < 0 || ::close(old) == 0;
}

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

namespace testing {

void FailNthWrite(long n, int error, bool persistent) {
    detail::write_faults.error.store(error, std::memory_order_relaxed);
    detail::write_faults.persistent.store(persistent, std::memory_order_relaxed);
    detail::write_faults.fired.store(false, std::memory_order_relaxed);
    detail::write_faults.countdown.store(n > 0 ? n : 0, std::memory_order_release);
}

void ClearWriteFaults() {
    detail::write_faults.countdown.store(0, std::memory_order_release);
    detail::write_faults.persistent.store(false, std::memory_order_relaxed);
}

bool WriteFaultFired() {
    return detail::write_faults.fired.load(std::memory_order_acquire);
}

}  // namespace testing
}  // namespace platform
