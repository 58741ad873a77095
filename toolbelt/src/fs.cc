/*
 * Adapts the platform library's path, profile and folder functions to the wide-string interface of
 * Toolbelt.h. Functions that call platform directly catch every exception and return a fallback,
 * so a caller cannot tell a failure from an absent value. No state is kept between calls.
 */
#include <sys/stat.h>

#include <cstdio>
#include <optional>

#include "platform/fs.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "toolbelt/Toolbelt.h"

namespace TavelUtil::FS {
namespace {

// Building a view from a null pointer is undefined, so null becomes an empty view. The view does
// not own the characters.
std::wstring_view OrEmpty(const wchar_t* s) {
    return s != nullptr ? std::wstring_view(s) : std::wstring_view();
}

}  // namespace

std::wstring GetModulePath() {
    try {
        return platform::FromUtf8(platform::InstallFolder());
    } catch (...) {
        // The fallback also ends in '/', because callers append relative paths directly.
        return L"./";
    }
}

int IsFileExist(const std::wstring& path) {
    try {
        return platform::PathExists(platform::PathFromWide(path)) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

std::wstring GetProfileStringW(const wchar_t* section, const wchar_t* key,
                               const wchar_t* defaultValue, const std::wstring& file) {
    try {
        if (section == nullptr || key == nullptr) {
            return std::wstring(OrEmpty(defaultValue));
        }
        return platform::ReadProfileStringW(file, section, key, OrEmpty(defaultValue));
    } catch (...) {
        return std::wstring(OrEmpty(defaultValue));
    }
}

unsigned int GetProfileIntW(const wchar_t* section, const wchar_t* key, int defaultValue,
                            const std::wstring& file) {
    try {
        if (section == nullptr || key == nullptr) {
            // A negative default wraps: -1 comes back as 4294967295.
            return static_cast<unsigned>(defaultValue);
        }
        return platform::ReadProfileIntW(file, section, key, static_cast<unsigned>(defaultValue));
    } catch (...) {
        return static_cast<unsigned>(defaultValue);
    }
}

int WriteProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* value,
                        const std::wstring& file) {
    try {
        if (section == nullptr || key == nullptr) {
            return 0;
        }
        // Left empty for a null value, which keeps deleting the key distinct from storing an empty
        // string.
        std::optional<std::wstring_view> v;
        if (value != nullptr) {
            v = value;
        }
        return platform::WriteProfileStringW(file, section, key, v) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int WriteProfileInt(const wchar_t* section, const wchar_t* key, int value,
                    const std::wstring& file) {
    return WriteProfileStringW(section, key, std::to_wstring(value).c_str(), file);
}

int GetExtFromPath(const std::wstring& path, std::wstring& ext) {
    ext.clear();
    try {
        // A dot before the last separator belongs to a folder name. For "a.b/c", start is 4 and
        // dot is 1, so there is no extension. "name." also gives none, while ".profile" gives
        // "profile".
        size_t start = path.find_last_of(L"/\\");
        start = start == std::wstring::npos ? 0 : start + 1;
        size_t dot = path.rfind(L'.');
        if (dot != std::wstring::npos && dot >= start) {
            ext = path.substr(dot + 1);
        }
    } catch (...) {
        ext.clear();
    }
    return ext.empty() ? 0 : 1;
}

unsigned long GetDirSize(std::wstring folder) {
    try {
        return static_cast<unsigned long>(platform::DirectorySize(platform::PathFromWide(folder)));
    } catch (...) {
        // The same result as for a folder that holds no bytes.
        return 0;
    }
}

}  // namespace TavelUtil::FS
