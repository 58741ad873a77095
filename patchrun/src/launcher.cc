/*
 * Finds the launcher's own folder, runs a program to its end, reads the installed folder from the
 * registry and swaps a file in by rename. The steps share no state: a caller joins OwnFolder's
 * result with a program name for RunAndWait, then passes InstalledFolder's result through
 * TargetFile to CopyReplacing. An empty string, nullopt or false means failure or nothing to act
 * on, so check a result before using it. The error text is written on failure and left alone on
 * success, so a caller that tests it must clear it between steps.
 */
#include "launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fd.h"
#include "platform/fs.h"

extern char** environ;

namespace patchrun {
namespace {

std::string ErrnoText(int err) {
    return std::strerror(err);
}

// Copies the rest of `in` to `out`. False with errno set on failure.
bool CopyContent(int in, int out) {
    char buf[65536];
    while (true) {
        ssize_t n = platform::ReadFull(in, buf, sizeof buf);
        if (n < 0) {
            return false;
        }
        if (n > 0 && !platform::WriteAll(out, buf, static_cast<size_t>(n))) {
            return false;
        }
        // A short count is taken as the end of the input. A source of exactly 65536 bytes needs a
        // second round, which reads 0, writes nothing and returns here.
        if (static_cast<size_t>(n) < sizeof buf) {
            return true;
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
    // Freed before err is looked at, so that both outcomes release it. posix_spawn returns its
    // error number instead of setting errno.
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
    platform::UniqueFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat src;
    if (in.Get() < 0 || fstat(in.Get(), &src) != 0) {
        error = source + ": " + ErrnoText(errno);
        return false;
    }
    if (!S_ISREG(src.st_mode)) {
        error = source + ": not a regular file";
        return false;
    }

    std::string folder(platform::DirectoryOf(target));
    // A place beside the target keeps the temporary file on the same file system, which rename
    // needs: "/opt/a/Tabulo.exe" gives "/opt/a/.Tabulo.exe.XXXXXX".
    std::string temp = folder + "." + std::string(platform::BaseName(target)) + ".XXXXXX";
    platform::UniqueFd out(mkostemp(temp.data(), O_CLOEXEC));
    if (out.Get() < 0) {
        error = "cannot write in " + folder + ": " + ErrnoText(errno);
        return false;
    }

    struct stat old;
    bool replacing = stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    bool ok = CopyContent(in.Get(), out.Get());
    if (ok && replacing) {
        // Only root may give the file away; anyone else keeps it as theirs.
        if (fchown(out.Get(), old.st_uid, old.st_gid) != 0) {
            errno = 0;
        }
    }
    // The mode comes after the owner because a change of owner can clear the set-user-ID and
    // set-group-ID bits. mkostemp creates the file with 0600, so a new target needs this step too.
    ok = ok && fchmod(out.Get(), replacing ? (old.st_mode & 07777) : (src.st_mode & 0777)) == 0;
    ok = ok && fsync(out.Get()) == 0;
    // Close stands first so that it runs even after a failure; an error it reports also stops the
    // rename.
    ok = out.Close() && ok;
    ok = ok && rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        error = target + ": " + ErrnoText(errno);
        unlink(temp.c_str());
        return false;
    }
    // Make the rename itself durable.
    platform::UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() >= 0) {
        fsync(dir.Get());
    }
    return true;
}

}  // namespace patchrun
