// <platform/text.h>: text conversion between UTF-8, the process code page and
// the wide strings (std::wstring, UTF-32 on Linux) that the libraries' calls
// take and return.
//
// Narrow text of the libraries (packets, statements, record fields, log
// calls) is in one process-wide code page: the iconv name in the environment
// variable TABULO_CODEPAGE (for example "CP936"), or UTF-8 when it is unset or
// names no code page iconv knows. A host that holds UTF-8 text calls FromUtf8
// to make the wide string a call such as CVoiceSpeak::Speak takes, and ToUtf8
// for what comes back (dictated text, device names).
//
// No conversion ever fails: a byte sequence that is not valid in the source
// becomes U+FFFD, and a character the target cannot hold becomes '?'. Every
// function may be called from any thread at once (each thread keeps its own
// converters). Link tabulo::platform (pkg-config tabulo-platform).
#pragma once

#include "platform/platform_export.h"

#include <string>
#include <string_view>

namespace platform {

// The iconv name of the process's narrow code page, read once from TABULO_CODEPAGE.
PLATFORM_EXPORT const std::string& CodePage();

// Narrow text in the process code page to a wide string, and back.
PLATFORM_EXPORT std::wstring Widen(std::string_view narrow);
PLATFORM_EXPORT std::string Narrow(std::wstring_view wide);

// The same with an explicit iconv code page name ("UTF-8", "CP936", ...);
// a name iconv does not know is taken as UTF-8.
PLATFORM_EXPORT std::wstring WidenFrom(std::string_view narrow, const std::string& codePage);
PLATFORM_EXPORT std::string NarrowTo(std::wstring_view wide, const std::string& codePage);

// UTF-8 (a host's usual text, and the encoding of the INI profiles) to a
// wide string, and back.
inline std::wstring FromUtf8(std::string_view utf8) {
    return WidenFrom(utf8, "UTF-8");
}
inline std::string ToUtf8(std::wstring_view wide) {
    return NarrowTo(wide, "UTF-8");
}

}  // namespace platform
