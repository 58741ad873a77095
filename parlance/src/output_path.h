// Writing a finished output (a WAV file) where the user points, as the
// command-line tools people know do: through symbolic links, into FIFOs and
// character devices (/dev/null, a terminal, /dev/stdout). Only a regular file
// or a path where nothing is yet is replaced atomically (a temporary file
// beside it renamed over it), so that a reader never sees half a file and a
// failed write leaves the old one; a link keeps pointing where it pointed.
#pragma once

#include <string>
#include <string_view>

namespace parlance {

// Writes `bytes` to `path` (a file name as bytes, not necessarily UTF-8).
// False with errno set when the path cannot be written (a folder, a missing
// parent folder, no permission, a full disk).
bool WriteOutputFile(const std::string& path, std::string_view bytes);

}  // namespace parlance
