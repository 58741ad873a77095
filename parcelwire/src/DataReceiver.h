// The per-request view of the server's configuration: where the public
// gallery and the private folders live.
#pragma once

#include <string>

namespace parcelwire {

struct DataReceiver {
    std::wstring galleryRoot;  // "RootPath" of section "Root"
    std::wstring privateRoot;  // "UploadPath" of section "Root"

    // Reads Locale/ipconfig.ini under the installation folder. The parsed
    // file is kept until its identity (device, inode, size, modification
    // time) changes, so a change takes effect with the next request without
    // parsing the file for every request. Missing file or empty keys: the
    // defaults /srv/Gallery1/Gallery and /srv/FTPrivate. Backslashes in the
    // values are read as '/'. A thread that serves requests in rounds
    // (platform/request_round.h) looks at the file once per round.
    static DataReceiver Load();

  private:
    static DataReceiver LoadShared();
};

}  // namespace parcelwire
