#include "platform/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"

namespace platform {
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
        path =
            !target.empty() && target[0] == '/' ? target : std::string(DirectoryOf(path)) + target;
    }
    errno = ELOOP;
    return {};
}

}  // namespace

bool ResolveOutput(const std::string& path, OutputTarget& target) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            return false;
        }
        // Nothing there yet, or a link to nothing: the file is made where
        // the link points.
        std::string final = FinalTarget(path);
        if (final.empty()) {
            return false;
        }
        target = {true, final, 0644};
        return true;
    }
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    std::string final = FinalTarget(path);
    if (final.empty()) {
        return false;
    }
    // A FIFO, a device, a socket (refused when written), or a file behind a
    // descriptor link such as /dev/stdout, whose target is an open file
    // rather than a name to replace: written into.
    if (!S_ISREG(st.st_mode) || IsProcLink(final)) {
        if (access(path.c_str(), W_OK) != 0) {
            return false;
        }
        target = {false, path, 0};
        return true;
    }
    target = {true, final, static_cast<unsigned>(st.st_mode & 07777)};
    return true;
}

Replacement::~Replacement() {
    Discard();
}

bool Replacement::Begin(const OutputTarget& target) {
    Discard();
    if (!target.replace) {
        errno = EINVAL;
        return false;
    }
    std::string tmpl = std::string(DirectoryOf(target.path)) + "." +
                       std::string(BaseName(target.path)) + ".XXXXXX";
    fd_.Reset(mkostemp(tmpl.data(), O_CLOEXEC));
    if (!fd_) {
        return false;
    }
    fchmod(fd_.Get(), target.mode);
    temporary_ = tmpl;
    target_ = target.path;
    return true;
}

bool Replacement::Commit() {
    if (temporary_.empty()) {
        errno = EBADF;
        return false;
    }
    bool ok = !fd_ || fd_.Close();
    ok = ok && rename(temporary_.c_str(), target_.c_str()) == 0;
    if (ok) {
        temporary_.clear();
        return true;
    }
    int error = errno;
    Discard();
    errno = error;
    return false;
}

void Replacement::Discard() {
    fd_.Reset();
    if (!temporary_.empty()) {
        unlink(temporary_.c_str());
        temporary_.clear();
    }
}

bool WriteOutput(const std::string& path, std::string_view content) {
    OutputTarget target;
    if (!ResolveOutput(path, target)) {
        return false;
    }
    if (target.replace) {
        Replacement replacement;
        if (!replacement.Begin(target)) {
            return false;
        }
        if (!WriteAll(replacement.Fd(), content.data(), content.size())) {
            int error = errno;
            replacement.Discard();
            errno = error;
            return false;
        }
        return replacement.Commit();
    }
    // O_TRUNC empties a regular file behind a descriptor link and is ignored
    // by FIFOs and devices.
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd) {
        return false;
    }
    bool ok = WriteAll(fd.Get(), content.data(), content.size());
    return fd.Close() && ok;
}

}  // namespace platform
