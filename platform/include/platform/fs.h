// Files and folders: the small helpers the libraries share.
//
// Paths are narrow strings in UTF-8 (the file system's own encoding). No
// function here throws; failures are reported by the return value.
#pragma once

#include "platform/platform_export.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Full path of the running executable (/proc/self/exe), or empty.
PLATFORM_EXPORT std::string ExecutablePath();

// The installation folder, ending in '/': TABULO_HOME when set, else the
// folder of the running executable.
PLATFORM_EXPORT std::string InstallFolder();

// The log root of a program: the folder that holds its log folders,
// "<folder><name>_LOG/", where <name> is the program's file name without
// extension and <folder> is TABULO_LOG_DIR when set (an installed program's
// own folder is not writable), else the program's folder.
PLATFORM_EXPORT std::string LogRoot(const std::string& executable);

PLATFORM_EXPORT bool PathExists(const std::string& path);
PLATFORM_EXPORT bool IsDirectory(const std::string& path);

// Size of a regular file, or nothing when it is missing or not a file.
PLATFORM_EXPORT std::optional<std::uint64_t> FileSize(const std::string& path);

// Creates one folder (not its parents). True when it exists afterwards.
PLATFORM_EXPORT bool MakeDirectory(const std::string& path);

// Creates a folder and its missing parents. True when it exists afterwards.
PLATFORM_EXPORT bool MakeDirectories(const std::string& path);

// Total size in bytes of the regular files in a folder and its subfolders
// (symbolic links are not followed); 0 for a missing folder.
PLATFORM_EXPORT std::uint64_t DirectorySize(const std::string& path);

// The whole content of a file, or nothing when it cannot be read.
PLATFORM_EXPORT std::optional<std::string> ReadWholeFile(const std::string& path);

// Replaces `path` with `content` atomically: the bytes go to a temporary file
// in the same folder, which is renamed over the old file, so a reader or a
// crashed process leaves the old file or the new one, never half of one. A new
// file gets `mode`; an existing file keeps its permissions.
PLATFORM_EXPORT bool WriteFileAtomically(const std::string& path, std::string_view content,
                                         unsigned mode = 0644);

// Everything up to and including the last '/', or empty.
PLATFORM_EXPORT std::string_view DirectoryOf(std::string_view path);
// Everything after the last '/'.
PLATFORM_EXPORT std::string_view BaseName(std::string_view path);

}  // namespace platform
