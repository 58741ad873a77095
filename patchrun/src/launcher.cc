#include "launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs.h"

extern char** environ;

namespace patchrun {
namespace {

std::string ErrnoText(int err) {
    return std::strerror(err);
}

// Closes a descriptor when it goes out of scope.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    // Closes now; false when close reports a failure (a write that did not
    // reach the file).
    bool Close() {
        int fd = fd_;
        fd_ = -1;
        return fd < 0 || close(fd) == 0;
    }

  private:
    int fd_;
};

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Copies the rest of `in` to `out`. False with errno set on failure.
bool CopyContent(int in, int out) {
    char buf[65536];
    while (true) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        if (!WriteAll(out, buf, static_cast<size_t>(n))) {
            return false;
        }
    }
}

}  // namespace

std::string OwnFolder() {
    return std::string(platform::DirectoryOf(platform::ExecutablePath()));
}

std::optional<int> RunAndWait(const std::string& program, std::string& error) {
    posix_spawn_file_actions_t actions;
    if (int err = posix_spawn_file_actions_init(&actions); err != 0) {
        error = ErrnoText(err);
        return std::nullopt;
    }
    // Only the standard descriptors reach the new process.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::string path = program;  // posix_spawn wants a writable argument vector
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    int err = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        error = ErrnoText(err);
        return std::nullopt;
    }

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            error = "waiting for it failed: " + ErrnoText(errno);
            return std::nullopt;
        }
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

std::string InstalledFolder(platform::Registry& registry, std::string& error) {
    if (!registry.CreateKey(kAppPathRoot, kAppPathKey)) {
        error = "cannot open or create the key in " + registry.file();
        return {};
    }
    return registry.ReadString(kAppPathRoot, kAppPathKey, kAppPathValue).value_or("");
}

std::string TargetFile(std::string_view installedFolder) {
    if (installedFolder.empty() || installedFolder.front() != '/') {
        return {};
    }
    std::string target(installedFolder);
    if (target.back() != '/') {
        target += '/';
    }
    target += kHostExecutable;
    return target;
}

bool CopyReplacing(const std::string& source, const std::string& target, std::string& error) {
    Fd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat src;
    if (in.get() < 0 || fstat(in.get(), &src) != 0) {
        error = source + ": " + ErrnoText(errno);
        return false;
    }
    if (!S_ISREG(src.st_mode)) {
        error = source + ": not a regular file";
        return false;
    }

    std::string folder(platform::DirectoryOf(target));
    std::string temp = folder + "." + std::string(platform::BaseName(target)) + ".XXXXXX";
    Fd out(mkostemp(temp.data(), O_CLOEXEC));
    if (out.get() < 0) {
        error = "cannot write in " + folder + ": " + ErrnoText(errno);
        return false;
    }

    struct stat old;
    bool replacing = stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    bool ok = CopyContent(in.get(), out.get());
    if (ok && replacing) {
        // Only root may give the file away; anyone else keeps it as theirs.
        if (fchown(out.get(), old.st_uid, old.st_gid) != 0) {
            errno = 0;
        }
    }
    ok = ok && fchmod(out.get(), replacing ? (old.st_mode & 07777) : (src.st_mode & 0777)) == 0;
    ok = ok && fsync(out.get()) == 0;
    ok = out.Close() && ok;
    ok = ok && rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        error = target + ": " + ErrnoText(errno);
        unlink(temp.c_str());
        return false;
    }
    // Make the rename itself durable.
    Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) {
        fsync(dir.get());
    }
    return true;
}

}  // namespace patchrun
