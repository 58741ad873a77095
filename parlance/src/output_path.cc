#include "output_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.h"
#include "platform/fs.h"

namespace parlance {
namespace {

// Symbolic links followed at most, as the kernel does (ELOOP beyond).
constexpr int kMaxLinks = 40;

bool IsProcLink(const std::string& path) {
    return path.rfind("/proc/", 0) == 0;
}

// The path a chain of symbolic links ends at, whether or not anything is
// there. A link under /proc (/dev/stdout leads to /proc/self/fd/1) is where
// the chain stops: it stands for an open file, not for a name. Empty with
// errno set on a loop or a read error.
std::string FinalTarget(std::string path) {
    for (int hops = 0; hops <= kMaxLinks; ++hops) {
        struct stat st;
        if (IsProcLink(path) || lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return path;
        }
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
        ssize_t n = readlink(path.c_str(), target.data(), target.size());
        if (n < 0) {
            return {};
        }
        target.resize(static_cast<size_t>(n));
        path = !target.empty() && target[0] == '/'
                   ? target
                   : std::string(platform::DirectoryOf(path)) + target;
    }
    errno = ELOOP;
    return {};
}

bool WriteInto(const std::string& path, std::string_view bytes) {
    // O_TRUNC empties a regular file behind a descriptor link and is ignored
    // by FIFOs and devices.
    platform::UniqueFd fd(open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd) {
        return false;
    }
    bool ok = platform::WriteAll(fd.Get(), bytes.data(), bytes.size());
    return fd.Close() && ok;
}

}  // namespace

bool WriteOutputFile(const std::string& path, std::string_view bytes) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            return WriteInto(path, bytes);  // a FIFO, a device, a socket (refused by open)
        }
        // A regular file, perhaps behind links: replaced where it lies, unless
        // it is reached through a descriptor link such as /dev/stdout, whose
        // target is an open file rather than a name to replace.
        std::string target = FinalTarget(path);
        if (target.empty()) {
            return false;
        }
        if (IsProcLink(target)) {
            return WriteInto(path, bytes);
        }
        return platform::WriteFileAtomically(target, bytes);
    }
    if (errno != ENOENT) {
        return false;
    }
    // Nothing there yet, or a link to nothing: the file is made where the
    // link points.
    std::string target = FinalTarget(path);
    return !target.empty() && platform::WriteFileAtomically(target, bytes);
}

}  // namespace parlance
