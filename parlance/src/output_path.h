// Writing an output (a WAV file) where the user points, as the command-line
// tools people know do: through symbolic links, into FIFOs and character
// devices (/dev/null, a terminal, /dev/stdout). Only a regular file or a path
// where nothing is yet is replaced atomically (a temporary file beside it,
// renamed over it at the end), so that a reader never sees half a file and a
// failed write leaves the old one; a link keeps pointing where it pointed.
//
// Into a file to be replaced the bytes are streamed as they come; into a
// FIFO or a device they are held until Finish, so that what is written there
// is whole (with its header's sizes filled in).
#pragma once

#include <string>
#include <string_view>

#include "platform/fd.h"

namespace parlance {

class OutputFile {
  public:
    OutputFile() = default;
    // An unfinished output leaves the target as it was.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Prepares to write `path` (a file name as bytes, not necessarily UTF-8).
    // False with errno set when it cannot be written (a folder, a missing
    // parent folder, no permission).
    bool Open(const std::string& path);
    // Appends bytes; false with errno set on a write error (a full disk).
    bool Append(std::string_view bytes);
    // Puts `head` over the first bytes written (a header whose sizes are
    // known only now) and completes the output. False with errno set on
    // failure; the target is then as it was (a stream may have had part).
    bool Finish(std::string_view head);

  private:
    enum class Mode { kNone, kReplace, kInto };
    void Abandon();

    Mode mode_ = Mode::kNone;
    std::string target_;     // the path to rename over, or to open and write into
    std::string temporary_;  // the file being written, beside the target
    platform::UniqueFd fd_;  // open on temporary_
    std::string held_;       // what goes into a FIFO or device at Finish
};

// Writes `bytes` to `path` as an OutputFile does.
bool WriteOutputFile(const std::string& path, std::string_view bytes);

}  // namespace parlance
