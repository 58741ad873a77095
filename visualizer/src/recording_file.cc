#include "recording_file.h"

namespace visualizer {

RecordingFile::~RecordingFile() {
    Discard();
}

bool RecordingFile::Prepare(const std::string& path) {
    Discard();
    platform::OutputTarget target;
    if (!platform::ResolveOutput(path, target)) {
        return false;
    }
    if (!target.replace) {
        // A device or FIFO: the muxer writes where the user points.
        write_path_ = target.path;
        return true;
    }
    // The muxer opens the temporary file by its name.
    if (!replacement_.Begin(target) || !replacement_.CloseFd()) {
        replacement_.Discard();
        return false;
    }
    write_path_ = replacement_.TemporaryPath();
    temporary_ = true;
    return true;
}

bool RecordingFile::Commit() {
    if (write_path_.empty()) {
        return false;
    }
    bool ok = !temporary_ || replacement_.Commit();
    write_path_.clear();
    temporary_ = false;
    return ok;
}

void RecordingFile::Discard() {
    replacement_.Discard();
    write_path_.clear();
    temporary_ = false;
}

}  // namespace visualizer
