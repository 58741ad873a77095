/*
 * Collects output bytes and delivers them by one of two routes, chosen when the target is
 * resolved: streamed into a replacement that is committed last, or held whole and written in one
 * go. Open must succeed before Append and Finish, which otherwise fail with EBADF. Finish ends in
 * Abandon whatever the outcome, so writing more needs another Open.
 */
#include "output_path.h"

#include <algorithm>
#include <cerrno>

#include "platform/fd.h"

namespace parlance {
namespace {

// What a file being replaced is written in at a time.
constexpr size_t kWriteSize = 64 * 1024;

}  // namespace

OutputFile::~OutputFile() {
    Abandon();
}

void OutputFile::Abandon() {
    replacement_.Discard();
    mode_ = Mode::kNone;
    held_.clear();
}

bool OutputFile::Open(const std::string& path) {
    Abandon();
    platform::OutputTarget target;
    if (!platform::ResolveOutput(path, target)) {
        return false;
    }
    if (!target.replace) {
        target_ = target.path;
        mode_ = Mode::kInto;
        return true;
    }
    if (!replacement_.Begin(target)) {
        return false;
    }
    mode_ = Mode::kReplace;
    return true;
}

bool OutputFile::Append(std::string_view bytes) {
    switch (mode_) {
        case Mode::kReplace:
            // Written in pieces of kWriteSize: the samples come in blocks of
            // 20 ms (882 bytes), a write call each would cost more than they.
            held_.append(bytes);
            // Blocks of 882 bytes pass 65536 at the 75th, so 66150 bytes go out in one write.
            if (held_.size() >= kWriteSize) {
                bool ok = platform::WriteAll(replacement_.Fd(), held_.data(), held_.size());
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
        ok = platform::WriteAll(replacement_.Fd(), held_.data(), held_.size());
        ok = ok && platform::PWriteAll(replacement_.Fd(), head.data(), head.size(), 0);
        ok = ok && replacement_.Commit();
    } else if (mode_ == Mode::kInto) {
        // The whole head goes in even when fewer bytes are held, so an empty body still yields a
        // complete header.
        held_.replace(0, std::min(head.size(), held_.size()), head);
        ok = platform::WriteOutput(target_, held_);
    } else {
        errno = EBADF;
    }
    // Abandon discards the replacement, which may change errno, so the value is carried across it.
    int error = errno;
    Abandon();
    errno = error;
    return ok;
}

bool WriteOutputFile(const std::string& path, std::string_view bytes) {
    return platform::WriteOutput(path, bytes);
}

}  // namespace parlance
