// Writing an output where the user points, as the command-line tools people
// know do (cp, espeak-ng -w, ffmpeg): through symbolic links, into FIFOs and
// character devices (/dev/null, a terminal, /dev/stdout). Only a regular file,
// or a path where nothing is yet, is replaced atomically: the output goes to
// a temporary file beside it (".name.XXXXXX"), which is renamed over it once
// complete, so that a reader never sees half a file and a failed output
// leaves the old file as it was. A link keeps pointing where it pointed.
//
// Every program and library that writes a file a user named goes through
// here, so that all of them treat links, FIFOs and devices alike.
#pragma once

#include "platform/platform_export.h"

#include <string>
#include <string_view>

#include "platform/fd.h"

namespace platform {

// Where output to a path goes.
struct OutputTarget {
    // true: `path` is a regular file (or nothing yet) to be replaced, with
    // symbolic links followed to the file they name; false: `path` is a FIFO,
    // a device or an open file behind a /proc link (/dev/stdout), written
    // into as it is.
    bool replace = false;
    std::string path;
    // The permissions of the replacement: the old file's, else 0644.
    unsigned mode = 0644;
};

// Finds where output to `path` goes. False with errno set when it cannot be
// written: ENOENT for an empty path, EISDIR for a folder, ELOOP for a loop of
// links, EACCES for a FIFO or device that may not be written.
PLATFORM_EXPORT bool ResolveOutput(const std::string& path, OutputTarget& target);

// A replacement under way: the temporary file beside the target. Not
// thread-safe; one owner.
class PLATFORM_EXPORT Replacement {
  public:
    Replacement() = default;
    // Removes the temporary file when it was not committed.
    ~Replacement();
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    // Makes the temporary file beside `target.path` (which must be a target
    // to replace), open for writing, with the target's permissions. False
    // with errno set when it cannot be made.
    bool Begin(const OutputTarget& target);
    // The open temporary file (-1 after CloseFd), and its path for a writer
    // that opens it itself.
    int Fd() const { return fd_.Get(); }
    const std::string& TemporaryPath() const { return temporary_; }
    // Closes the descriptor; false with errno set when the close failed.
    bool CloseFd() { return fd_.Close(); }
    // Closes the file and renames it over the target. False with errno set
    // when that failed; the temporary is then removed and the target is as
    // it was.
    bool Commit();
    // Removes the temporary file; the target stays as it was.
    void Discard();

  private:
    UniqueFd fd_;
    std::string temporary_;
    std::string target_;
};

// Writes `content` to `path` as above: a file replaced whole, or the bytes
// written into a FIFO or device. False with errno set on failure.
PLATFORM_EXPORT bool WriteOutput(const std::string& path, std::string_view content);

}  // namespace platform
