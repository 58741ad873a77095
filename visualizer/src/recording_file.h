// Where a recording is written (platform/output.h). The user's path is
// replaced only by a finished recording: the muxer writes a temporary file
// beside the target, which is renamed over it when the recording is done, so
// a recording that fails to start leaves a file already at the path as it
// was. A symbolic link is followed (the file it names is replaced, the link
// stays); a target that is not a regular file (a device, a FIFO) is written
// in place.
#pragma once

#include <string>

#include "platform/output.h"

namespace visualizer {

class RecordingFile {
  public:
    RecordingFile() = default;
    ~RecordingFile();  // discards a temporary file not committed
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;

    // Makes the file the muxer writes; false (nothing touched) when the path
    // cannot be written.
    bool Prepare(const std::string& path);
    // What the muxer writes to.
    const std::string& WritePath() const { return write_path_; }
    // Puts the finished recording at the user's path; false when it cannot.
    bool Commit();
    // Drops what was written (a recording that never started).
    void Discard();

  private:
    platform::Replacement replacement_;  // the temporary beside the file to replace
    std::string write_path_;             // the temporary, or the target itself
    bool temporary_ = false;
};

}  // namespace visualizer
