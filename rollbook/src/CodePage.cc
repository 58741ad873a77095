/*
 * Converts text between the process code page and UTF-8 by way of wide characters. Text that needs
 * no conversion comes back as a view of the input, converted text as a view of `scratch`, so the
 * caller keeps both alive and unchanged while the result is in use.
 */
#include "CodePage.h"

#include <strings.h>

#include "platform/text.h"

namespace rollbook::detail {

namespace {

bool IsAscii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

bool ProcessIsUtf8() {
    // Worked out at the first call and kept for the process; a later change of the code page goes
    // unnoticed here.
    static const bool utf8 = strcasecmp(platform::CodePage().c_str(), "UTF-8") == 0 ||
                             strcasecmp(platform::CodePage().c_str(), "UTF8") == 0;
    return utf8;
}

}  // namespace

std::string_view ToDatabase(std::string_view text, std::string& scratch) {
    if (IsAscii(text)) {
        return text;
    }
    // Also for a UTF-8 process: the server refuses invalid UTF-8.
    scratch = platform::NarrowTo(platform::WidenFrom(text, platform::CodePage()), "UTF-8");
    return scratch;
}

std::string_view FromDatabase(std::string_view value, std::string& scratch) {
    if (ProcessIsUtf8() || IsAscii(value)) {
        return value;  // the server hands out valid UTF-8 only
    }
    scratch = platform::NarrowTo(platform::WidenFrom(value, "UTF-8"), platform::CodePage());
    return scratch;
}

}  // namespace rollbook::detail
