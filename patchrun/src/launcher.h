// The steps of the update launcher. Each reports its failure through its
// return value and an error text for the diagnostic line; none throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/registry.h"

namespace patchrun {

// The package's setup program and fresh host executable, both in the
// launcher's own folder.
inline constexpr std::string_view kSetupProgram = "OrvaneSetupR02B051.8.exe";
inline constexpr std::string_view kHostExecutable = "Tabulo.exe";

// The registry key whose "Path" value names the installed folder.
inline constexpr platform::RegistryRoot kAppPathRoot = platform::RegistryRoot::LocalMachine;
inline constexpr std::string_view kAppPathKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Tabulo.exe";
inline constexpr std::string_view kAppPathValue = "Path";

// The folder of the running executable, ending in '/', or empty when it
// cannot be found.
std::string OwnFolder();

// Starts `program` as a new process with the argument vector { program }
// (no shell is involved, so no character of the path has a meaning of its
// own), with the environment and current folder of this process and only
// the standard input, output and error open, and waits for it to end
// without a time limit. The exit status (128 + signal number for a process
// ended by a signal), or nothing when the program could not be started.
std::optional<int> RunAndWait(const std::string& program, std::string& error);

// The installed folder: the "Path" value of the App Paths key, which is
// created (empty) when it is absent. Empty when the key cannot be created or
// has no "Path".
std::string InstalledFolder(platform::Registry& registry, std::string& error);

// The file the host executable goes to inside `installedFolder`, or empty
// when the folder names no place to put it: an empty folder would make the
// target "/Tabulo.exe" at the root of the file system, and a relative one
// would land wherever the launcher happened to be started.
std::string TargetFile(std::string_view installedFolder);

// Copies `source` over `target` so that the target is at every moment
// either the old file or the whole new one: the bytes go to a temporary
// file beside the target, which is flushed to disk and renamed over it. A
// target that existed keeps its permissions and, where allowed, its owner;
// a new one gets the source's permissions. On failure the target is left as
// it was and no temporary file remains.
bool CopyReplacing(const std::string& source, const std::string& target, std::string& error);

}  // namespace patchrun
