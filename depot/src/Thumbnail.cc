// GetThumBuf: the 60 x 50 picture of a stored file, as bitmap file bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include "ThumbDecode.h"
#include "depot/Depot.h"
#include "platform/bitmap.h"
#include "platform/profile.h"
#include "toolbelt/Toolbelt.h"

namespace {

using depot::thumb::Picture;

// Image files larger than this are not read.
constexpr off_t kMaxImageFile = 256L << 20;

// Lower case, because GetThumBuf lowers the extension before it searches here.
constexpr std::array<std::wstring_view, 9> kMediaExtensions = {
    L"avi", L"mpeg", L"mpg", L"wav", L"wma", L"mp3", L"mid", L"midi", L"wmv"};

// Letters outside A to Z stay as they are, whatever the locale.
std::wstring LowerAscii(std::wstring s) {
    for (wchar_t& c : s) {
        if (c >= L'A' && c <= L'Z') {
            c = static_cast<wchar_t>(c - L'A' + L'a');
        }
    }
    return s;
}

// The whole content of a regular, non-empty file of at most kMaxImageFile
// bytes. A folder, a pipe or a device is not read (opening does not block).
std::optional<std::vector<unsigned char>> ReadImageFile(const std::wstring& path) {
    int fd = open(platform::PathFromWide(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st;
    std::optional<std::vector<unsigned char>> out;
    // Checked on the open descriptor, so the type and size belong to the very file that is read,
    // even if the path is replaced meanwhile.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        st.st_size <= kMaxImageFile) {
        std::vector<unsigned char> bytes(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        // read may deliver less than asked, so it is repeated until the buffer is full. A signal
        // restarts it; end of file or an error ends the loop and keeps what has arrived.
        while (got < bytes.size()) {
            ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        // A file that shrank after fstat gives a shorter result; what was appended since then is
        // left out.
        bytes.resize(got);
        if (got > 0) {
            out = std::move(bytes);
        }
    }
    close(fd);
    return out;
}

std::optional<Picture> ImageThumbnail(const std::wstring& path, const std::wstring& ext) {
    std::optional<std::vector<unsigned char>> bytes = ReadImageFile(path);
    if (!bytes) {
        return std::nullopt;
    }
    if (ext == L"jpg") {
        return depot::thumb::JpegThumbnail(*bytes);
    }
    if (ext == L"png") {
        return depot::thumb::PngThumbnail(*bytes);
    }
    // GetThumBuf lets only jpg, png and bmp through, so this is the bmp case. A new extension
    // there needs its own branch here.
    return depot::thumb::BmpThumbnail(*bytes);
}

}  // namespace

// Returns 0 on every path, so a caller recognises a picture by a non-null *buffer. That array then
// belongs to the caller, to be freed with delete[]. kind may be null and is only ever set to 0;
// without buffer or length nothing is done.
long GetThumBuf(std::wstring path, unsigned char** buffer, long* length, int* kind) {
    if (buffer != nullptr) {
        *buffer = nullptr;
    }
    if (length != nullptr) {
        *length = 0;
    }
    if (kind != nullptr) {
        *kind = 0;
    }
    if (buffer == nullptr || length == nullptr) {
        return 0;
    }
    try {
        std::wstring ext;
        TavelUtil::FS::GetExtFromPath(path, ext);
        ext = LowerAscii(ext);
        if (std::find(kMediaExtensions.begin(), kMediaExtensions.end(), ext) !=
            kMediaExtensions.end()) {
            unsigned char* picture = nullptr;
            long n = 0;
            Util::Draw::GetVedioFrameBuffer(path, 0, &picture, &n, depot::thumb::kWidth,
                                            depot::thumb::kHeight);
            if (picture != nullptr && n > 0) {
                *buffer = picture;
                *length = n;
            } else {
                // Covers a picture that came with no length; delete[] on null does nothing.
                delete[] picture;
            }
            return 0;
        }
        if (ext != L"jpg" && ext != L"png" && ext != L"bmp") {
            return 0;
        }
        std::optional<Picture> picture = ImageThumbnail(path, ext);
        if (!picture) {
            return 0;
        }
        std::size_t n = 0;
        // Held by a unique_ptr until *buffer takes it over, so it has one owner at any moment.
        std::unique_ptr<unsigned char[]> bytes =
            platform::EncodeBitmapFile(picture->data(), depot::thumb::kWidth, depot::thumb::kHeight,
                                       platform::BitmapBitsForDepth(platform::DisplayDepth()), n);
        if (bytes) {
            *length = static_cast<long>(n);
            *buffer = bytes.release();
        }
    } catch (...) {
        // buffer and length were checked before the try, and *buffer is either null or an array
        // not yet handed to the caller.
        delete[] * buffer;
        *buffer = nullptr;
        *length = 0;
    }
    return 0;
}
