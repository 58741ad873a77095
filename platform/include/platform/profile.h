// INI profiles with the semantics of the Windows private-profile functions.
//
//   - section and key names compare without regard to ASCII letter case;
//   - a missing file, section or key gives the caller's default;
//   - a value in matching double or single quotes is read without them;
//   - an integer is read from the leading decimal digits (or "0x" and hex
//     digits) of the value, 0 when there are none or the value is negative;
//   - a write creates the file and the section as needed and writes
//     "key=value" lines with no spaces and no byte-order mark;
//   - writes replace the file atomically (temporary file renamed over it) and
//     are serialised within the process, so concurrent writers lose nothing.
//
// Files are UTF-8 on disk; the wide forms convert names and values.
#pragma once

#include "platform/platform_export.h"

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The value, or nothing when the file, section or key is missing.
PLATFORM_EXPORT std::optional<std::string> ReadProfileValue(const std::string& file,
                                                            std::string_view section,
                                                            std::string_view key);

PLATFORM_EXPORT std::string ReadProfileString(const std::string& file, std::string_view section,
                                              std::string_view key, std::string_view fallback = {});
PLATFORM_EXPORT unsigned ReadProfileInt(const std::string& file, std::string_view section,
                                        std::string_view key, unsigned fallback);

// Stores `value` under `key`; with no value the key is deleted. True when
// the file was written. A section, key or value that would break the line
// structure (a line break, a ']' in a section, a '=' in a key) is refused.
PLATFORM_EXPORT bool WriteProfileValue(const std::string& file, std::string_view section,
                                       std::string_view key,
                                       const std::optional<std::string_view>& value);

// The integer rule above, applied to a value already read.
PLATFORM_EXPORT unsigned ParseProfileInt(std::string_view value);

// Wide forms: the path, names and values as wide strings.
PLATFORM_EXPORT std::wstring ReadProfileStringW(const std::wstring& file, std::wstring_view section,
                                                std::wstring_view key,
                                                std::wstring_view fallback = {});
PLATFORM_EXPORT unsigned ReadProfileIntW(const std::wstring& file, std::wstring_view section,
                                         std::wstring_view key, unsigned fallback);
PLATFORM_EXPORT bool WriteProfileStringW(const std::wstring& file, std::wstring_view section,
                                         std::wstring_view key,
                                         const std::optional<std::wstring_view>& value);

// A wide path as a file-system path (UTF-8).
PLATFORM_EXPORT std::string PathFromWide(std::wstring_view path);

}  // namespace platform
