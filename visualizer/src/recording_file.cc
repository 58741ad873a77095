#include "recording_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/fs.h"

namespace visualizer {

namespace {

// The file a path stands for once symbolic links are followed (the link's
// target, also when that does not exist yet).
std::string FollowLinks(const std::string& path) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        char buffer[PATH_MAX];
        ssize_t n = readlink(at.c_str(), buffer, sizeof buffer - 1);
        if (n < 0) {
            return at;
        }
        std::string next(buffer, static_cast<size_t>(n));
        at = next.starts_with('/') ? next : std::string(platform::DirectoryOf(at)) + next;
    }
    return at;
}

}  // namespace

RecordingFile::~RecordingFile() {
    Discard();
}

bool RecordingFile::Prepare(const std::string& path) {
    Discard();
    if (path.empty()) {
        return false;
    }
    target_ = FollowLinks(path);
    struct stat st;
    existed_ = stat(target_.c_str(), &st) == 0;
    if (existed_ && S_ISDIR(st.st_mode)) {
        return false;
    }
    if (existed_ && !S_ISREG(st.st_mode)) {
        // A device or FIFO: written where the user points.
        if (access(target_.c_str(), W_OK) != 0) {
            return false;
        }
        write_path_ = target_;
        temporary_ = false;
        return true;
    }
    mode_ = existed_ ? (st.st_mode & 07777) : 0644;
    std::string dir(platform::DirectoryOf(target_));
    std::string name = dir + "." + std::string(platform::BaseName(target_)) + ".XXXXXX";
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    close(fd);
    write_path_ = name;
    temporary_ = true;
    return true;
}

bool RecordingFile::Commit() {
    if (write_path_.empty()) {
        return false;
    }
    bool ok = true;
    if (temporary_) {
        if (!existed_) {
            // A new file gets the usual permissions, as the umask allows.
            mode_t mask = umask(0);
            umask(mask);
            mode_ &= ~mask;
        }
        chmod(write_path_.c_str(), mode_);
        ok = rename(write_path_.c_str(), target_.c_str()) == 0;
        if (!ok) {
            unlink(write_path_.c_str());
        }
    }
    write_path_.clear();
    temporary_ = false;
    return ok;
}

void RecordingFile::Discard() {
    if (temporary_ && !write_path_.empty()) {
        unlink(write_path_.c_str());
    }
    write_path_.clear();
    temporary_ = false;
}

}  // namespace visualizer
