// Texts cross between the host's narrow code page (TABULO_CODEPAGE, UTF-8
// when unset) and the database, which holds UTF-8. Neither way fails: bytes
// that are not valid in the source become U+FFFD, characters the target
// cannot hold become '?'. ASCII, the bulk of keys and dates, is passed as it is.
#pragma once

#include <string>
#include <string_view>

namespace rollbook::detail {

// `text` in the process code page as UTF-8; the result is `text` itself or
// lives in `scratch`.
std::string_view ToDatabase(std::string_view text, std::string& scratch);

// A UTF-8 value from the database in the process code page; the result is
// `value` itself or lives in `scratch`.
std::string_view FromDatabase(std::string_view value, std::string& scratch);

}  // namespace rollbook::detail
