// Writing an output (a WAV file) where the user points, as platform/output.h
// says: through symbolic links, into FIFOs and character devices; only a
// regular file or a path where nothing is yet is replaced atomically.
//
// Into a file to be replaced the bytes are streamed as they come; into a
// FIFO or a device they are held until Finish, so that what is written there
// is whole (with its header's sizes filled in).
#pragma once

#include <string>
#include <string_view>

#include "platform/output.h"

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
    std::string target_;                 // kInto: the path written into at Finish
    platform::Replacement replacement_;  // kReplace: the file being written
    std::string held_;                   // kInto: everything; kReplace: what is not yet written
};

// Writes `bytes` to `path` as an OutputFile does.
bool WriteOutputFile(const std::string& path, std::string_view bytes);

}  // namespace parlance
