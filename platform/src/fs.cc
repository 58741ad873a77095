/*
 * Locates the program's folders and wraps the POSIX calls for testing, creating, measuring,
 * reading and replacing files. Failed system calls show up as false, nullopt, an empty string or a
 * size of 0. DirectoryOf and BaseName work on the text alone and serve the others; DirectoryOf
 * keeps the trailing slash, so a name can be appended directly. InstallFolder and LogRoot read the
 * environment on each call and prefer it to the executable's own folder.
 */
#include "platform/fs.h"

#include "platform/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform {

std::string ExecutablePath() {
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) {
        return {};
    }
    // readlink adds no terminator, so the length comes from its result.
    return std::string(buf.data(), static_cast<size_t>(n));
}

std::string InstallFolder() {
    std::string folder;
    if (const char* home = std::getenv("TABULO_HOME"); home != nullptr && *home != '\0') {
        folder = home;
    } else {
        folder = std::string(DirectoryOf(ExecutablePath()));
    }
    // The result ends in a slash in every case, and is "/" when no folder was found.
    if (folder.empty() || folder.back() != '/') {
        folder.push_back('/');
    }
    return folder;
}

// Only builds the name; the folder is not created. Without TABULO_LOG_DIR, "/opt/app/tool.bin"
// gives "/opt/app/tool_LOG/".
std::string LogRoot(const std::string& executable) {
    std::string folder;
    if (const char* dir = std::getenv("TABULO_LOG_DIR"); dir != nullptr && *dir != '\0') {
        folder = dir;
        if (folder.back() != '/') {
            folder.push_back('/');
        }
    } else {
        folder = std::string(DirectoryOf(executable));
    }
    std::string_view name = BaseName(executable);
    if (size_t dot = name.rfind('.'); dot != std::string_view::npos) {
        name = name.substr(0, dot);
    }
    return folder + std::string(name) + "_LOG/";
}

bool PathExists(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Only regular files have a size here; nullopt keeps a missing file apart from an empty one.
std::optional<std::uint64_t> FileSize(const std::string& path) {
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

bool MakeDirectory(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    if (mkdir(path.c_str(), 0755) == 0) {
        return true;
    }
    // Trying first and checking afterwards also succeeds when another process creates the folder
    // at the same moment.
    return errno == EEXIST && IsDirectory(path);
}

bool MakeDirectories(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    if (IsDirectory(path)) {
        return true;
    }
    // Starting at 1 skips a leading slash, which would give an empty prefix. "/a/b/c" makes "/a"
    // and "/a/b" here and the last part below.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string prefix = path.substr(0, pos);
        if (!IsDirectory(prefix) && !MakeDirectory(prefix)) {
            return false;
        }
    }
    return MakeDirectory(path);
}

namespace {

// Takes ownership of dirFd: closedir closes it, or the error branch does. Each level of recursion
// holds one descriptor open.
std::uint64_t DirectorySizeAt(int dirFd) {
    DIR* dir = fdopendir(dirFd);
    if (dir == nullptr) {
        close(dirFd);
        return 0;
    }
    std::uint64_t total = 0;
    while (dirent* entry = readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        struct stat st;
        // Symbolic links are neither counted nor followed, so a link back to a parent cannot cause
        // endless recursion.
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            total += static_cast<std::uint64_t>(st.st_size);
        } else if (S_ISDIR(st.st_mode)) {
            int child =
                openat(dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) {
                total += DirectorySizeAt(child);
            }
        }
    }
    closedir(dir);
    return total;
}

}  // namespace

std::uint64_t DirectorySize(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd ? DirectorySizeAt(fd.Release()) : 0;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    std::string content;
    char buf[65536];
    while (true) {
        ssize_t n = ReadFull(fd.Get(), buf, sizeof buf);
        if (n < 0) {
            return std::nullopt;
        }
        content.append(buf, static_cast<size_t>(n));
        // ReadFull comes back short only at end of file. A file of exactly 65536 bytes takes a
        // second read, which returns 0.
        if (static_cast<size_t>(n) < sizeof buf) {
            return content;
        }
    }
}

// Readers of path see the old content or the new, not a mixture, because rename replaces the name
// in one step. The temporary file sits in the same folder since rename cannot cross file systems.
bool WriteFileAtomically(const std::string& path, std::string_view content, unsigned mode) {
    std::string dir(DirectoryOf(path));
    std::string tmpl = dir + "." + std::string(BaseName(path)) + ".XXXXXX";
    // mkostemp writes the chosen name into tmpl, which rename and unlink use below.
    UniqueFd fd(mkostemp(tmpl.data(), O_CLOEXEC));
    if (!fd) {
        return false;
    }
    struct stat old;
    // mkostemp creates the file for its owner alone, so the replaced file's permissions are
    // carried over, or mode is applied to a new one.
    fchmod(fd.Get(), stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : mode);
    bool ok = WriteAll(fd.Get(), content.data(), content.size());
    // Close stands first so that it runs even after a failed write, and its own error prevents the
    // rename.
    ok = fd.Close() && ok;
    ok = ok && rename(tmpl.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(tmpl.c_str());
    }
    return ok;
}

// "/a/b" gives "/a/", and a bare name gives an empty view. The result points into path and must
// not outlive its text.
std::string_view DirectoryOf(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1);
}

std::string_view BaseName(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace platform
