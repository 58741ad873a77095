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

// What a file being replaced is written in at a time.
constexpr size_t kWriteSize = 64 * 1024;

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

OutputFile::~OutputFile() {
    Abandon();
}

void OutputFile::Abandon() {
    if (mode_ == Mode::kReplace) {
        fd_.Reset();
        unlink(temporary_.c_str());
    }
    mode_ = Mode::kNone;
    held_.clear();
}

bool OutputFile::Open(const std::string& path) {
    Abandon();
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    struct stat st;
    std::string target;
    mode_t mode = 0644;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        target = FinalTarget(path);
        if (target.empty()) {
            return false;
        }
        // A FIFO, a device, a socket (refused when written), or a file behind
        // a descriptor link such as /dev/stdout, whose target is an open file
        // rather than a name to replace: written into.
        if (!S_ISREG(st.st_mode) || IsProcLink(target)) {
            if (access(path.c_str(), W_OK) != 0) {
                return false;
            }
            target_ = path;
            mode_ = Mode::kInto;
            return true;
        }
        mode = st.st_mode & 07777;  // a replaced file keeps its permissions
    } else if (errno != ENOENT) {
        return false;
    } else {
        // Nothing there yet, or a link to nothing: the file is made where the
        // link points.
        target = FinalTarget(path);
        if (target.empty()) {
            return false;
        }
    }
    std::string tmpl = std::string(platform::DirectoryOf(target)) + "." +
                       std::string(platform::BaseName(target)) + ".XXXXXX";
    fd_.Reset(mkostemp(tmpl.data(), O_CLOEXEC));
    if (!fd_) {
        return false;
    }
    fchmod(fd_.Get(), mode);
    target_ = target;
    temporary_ = tmpl;
    mode_ = Mode::kReplace;
    return true;
}

bool OutputFile::Append(std::string_view bytes) {
    switch (mode_) {
        case Mode::kReplace:
            // Written in pieces of kWriteSize: the samples come in blocks of
            // 20 ms (882 bytes), a write call each would cost more than they.
            held_.append(bytes);
            if (held_.size() >= kWriteSize) {
                bool ok = platform::WriteAll(fd_.Get(), held_.data(), held_.size());
                held_.clear();
                return ok;
            }
            return true;
        case Mode::kInto:
            held_.append(bytes);
            return true;
        case Mode::kNone:
            break;
    }
    errno = EBADF;
    return false;
}

bool OutputFile::Finish(std::string_view head) {
    bool ok = false;
    if (mode_ == Mode::kReplace) {
        ok = platform::WriteAll(fd_.Get(), held_.data(), held_.size());
        ok = ok && platform::PWriteAll(fd_.Get(), head.data(), head.size(), 0);
        ok = fd_.Close() && ok;
        ok = ok && rename(temporary_.c_str(), target_.c_str()) == 0;
        if (ok) {
            mode_ = Mode::kNone;
        }
    } else if (mode_ == Mode::kInto) {
        held_.replace(0, std::min(head.size(), held_.size()), head);
        ok = WriteInto(target_, held_);
    } else {
        errno = EBADF;
    }
    int error = errno;
    Abandon();
    errno = error;
    return ok;
}

bool WriteOutputFile(const std::string& path, std::string_view bytes) {
    OutputFile out;
    return out.Open(path) && out.Finish(bytes);
}

}  // namespace parlance
