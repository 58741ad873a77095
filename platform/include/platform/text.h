// Text conversion between the process's narrow code page and wide strings.
//
// Narrow text in this system (packets, statements, record fields, log calls)
// is in one process-wide code page: the iconv name in TABULO_CODEPAGE (for
// example "CP936"), or UTF-8 when it is unset or names no code page iconv
// knows. Wide strings are std::wstring (UTF-32 on Linux).
//
// No conversion ever fails: a byte sequence that is not valid in the source
// becomes U+FFFD, and a character the target cannot hold becomes '?'.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The iconv name of the process's narrow code page, read once from TABULO_CODEPAGE.
const std::string& CodePage();

// Narrow text in the process code page to a wide string, and back.
std::wstring Widen(std::string_view narrow);
std::string Narrow(std::wstring_view wide);

// The same with an explicit iconv code page name ("UTF-8", "CP936", ...).
std::wstring WidenFrom(std::string_view narrow, const std::string& codePage);
std::string NarrowTo(std::wstring_view wide, const std::string& codePage);

// UTF-8, the encoding of the project's own files (INI profiles).
inline std::wstring FromUtf8(std::string_view utf8) {
    return WidenFrom(utf8, "UTF-8");
}
inline std::string ToUtf8(std::wstring_view wide) {
    return NarrowTo(wide, "UTF-8");
}

}  // namespace platform
