// Toolbelt: file, profile and identifier utilities the libraries share.
//
// Wide strings are std::wstring. Paths are Linux paths; the installation
// folder ends in '/', and callers append relative paths such as
// "Locale/SystemConfig.ini". INI files follow the Windows private-profile
// rules: names compare without regard to letter case, a missing file, section
// or key gives the default, and writes replace the file atomically.
#pragma once

#include <array>
#include <string>

#include "toolbelt/toolbelt_export.h"

namespace TavelUtil {
namespace FS {

// The installation folder: TABULO_HOME when set, else the folder of the
// running executable; always ending in '/'.
TOOLBELT_EXPORT std::wstring GetModulePath();

// Non-zero when the path names an existing file or folder.
TOOLBELT_EXPORT int IsFileExist(const std::wstring& path);

// The value of `key` in `section` of `file`; `defaultValue` (may be null,
// meaning empty) when it is absent.
TOOLBELT_EXPORT std::wstring GetProfileStringW(const wchar_t* section, const wchar_t* key,
                                               const wchar_t* defaultValue,
                                               const std::wstring& file);

// The value read as an unsigned integer (leading decimal digits, or "0x" and
// hex digits); `defaultValue` when the key is absent.
TOOLBELT_EXPORT unsigned int GetProfileIntW(const wchar_t* section, const wchar_t* key,
                                            int defaultValue, const std::wstring& file);

// Stores the value, creating the file and section as needed; a null value
// deletes the key. Non-zero on success.
TOOLBELT_EXPORT int WriteProfileStringW(const wchar_t* section, const wchar_t* key,
                                        const wchar_t* value, const std::wstring& file);
TOOLBELT_EXPORT int WriteProfileInt(const wchar_t* section, const wchar_t* key, int value,
                                    const std::wstring& file);

// The extension of the path's last component without its dot, empty when it
// has none. Both '/' and '\' separate components. Non-zero when there is one.
TOOLBELT_EXPORT int GetExtFromPath(const std::wstring& path, std::wstring& ext);

// Total size in bytes of the files in a folder, subfolders included.
TOOLBELT_EXPORT unsigned long GetDirSize(std::wstring folder);

}  // namespace FS

// The digest salt shared by the clients and the server of the resource
// service: 15 ASCII characters and their terminator, 16 bytes. It comes from
// the environment variable TABULO_DIGEST_SALT, else from key "DigestSalt" of
// section "Security" in Locale/SystemConfig.ini under the installation
// folder. There is no built-in value: when it is missing or not exactly 15
// printable ASCII characters, the result is false and `error` says why.
TOOLBELT_EXPORT bool GetDigestSalt(std::array<unsigned char, 16>& salt, std::string& error);

// Digest's salted digests, forwarded with the same contract: `salt` is the
// 16 bytes GetDigestSalt gives. Both write 32 uppercase hexadecimal digits
// and a terminator into `out` (at least 33 bytes) and return 1;
// _wMD5EncryptFile returns 768 for an empty, missing or unreadable file.
TOOLBELT_EXPORT int MD5EncryptStr(const unsigned char* data, unsigned int length,
                                  const unsigned char* salt, char* out);
TOOLBELT_EXPORT int _wMD5EncryptFile(const wchar_t* path, const unsigned char* salt, char* out);

}  // namespace TavelUtil

// Writes a new identifier into `buffer` (21 bytes, zeroed by the caller): at
// most 20 characters and a terminator, different on every call in every
// thread and process. Identifiers made later sort after earlier ones (they
// start with the time), so rows keyed by them are appended at the end of an
// index. Returns `buffer`.
TOOLBELT_EXPORT char* GetGUID(char* buffer);

namespace Util {
namespace Draw {

// The frame grab: a picture of a video or audio file, `width` x `height`
// pixels (stretched), as the bytes of a Windows bitmap file at the display
// depth (TABULO_DISPLAY_DEPTH, 32 when unset), as Depot's thumbnails are.
// For a video, the frame at about one second in (the first frame of a
// shorter video); for an audio file, its attached picture (a cover), and
// nothing when it has none. The second argument is not used.
//
// On success `*buffer` is a new array of `*length` bytes (release with
// delete[]) and the result 0; otherwise they stay null and 0 and the result
// is 1. Files are read through FFmpeg's libraries; a file that is not a
// regular file, or that decodes to nothing within a few seconds, fails.
// The first call turns FFmpeg's own log output off, unless the host set a
// log level of its own first.
TOOLBELT_EXPORT long GetVedioFrameBuffer(std::wstring path, int unused, unsigned char** buffer,
                                         long* length, int width, int height);

}  // namespace Draw
}  // namespace Util
