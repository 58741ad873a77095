// printf-style formatting into bounded buffers, for the log writer's two forms.
#pragma once

#include "platform/platform_export.h"

#include <cstdarg>
#include <cstddef>
#include <string>

namespace platform {

// The C library's vsnprintf into a buffer of `capacity` bytes (terminator
// included): a longer result is cut, never written past the buffer.
PLATFORM_EXPORT std::string FormatNarrow(std::size_t capacity, const char* format, va_list args);

// The Windows wsprintf syntax, for formats written for it:
//   %[-][#][0][width][.precision][size]type
//   type  c C d i u x X p s S %      (no floating point; %n is not supported)
//   size  h l w I64 ll               (h with s/c: narrow; l/w with s/c: wide)
// "%s" and "%c" take a wide string and a wide character, "%S" and "%C" a
// narrow one (converted from the process code page). A null string prints as
// "(null)". The result is cut at `capacity` - 1 characters.
PLATFORM_EXPORT std::wstring FormatWsprintf(std::size_t capacity, const wchar_t* format,
                                            va_list args);

}  // namespace platform
