/*
 * Reads and writes single values in INI files, without caching: a read parses the whole file
 * afresh, and a write loads it, changes one key and saves it back under a process-wide mutex.
 * ReadProfileValue is the base of the readers; the string and integer forms add a fallback for a
 * missing key. The wide-character functions convert their arguments to UTF-8 and call the narrow
 * ones.
 */
#include "platform/profile.h"

#include <SimpleIni.h>

#include <climits>
#include <mutex>

#include "platform/fs.h"
#include "platform/text.h"

namespace platform {
namespace {

// Held over the whole load, change and save, so that two threads writing different keys of one
// file do not lose one of the changes. Readers do not take it.
std::mutex& WriteMutex() {
    static std::mutex mutex;
    return mutex;
}

// A file that is missing, unreadable or garbled loads as whatever could be
// parsed from it, so its readers fall back on their defaults.
void Load(CSimpleIniA& ini, const std::string& file) {
    ini.SetUnicode(true);  // strips a UTF-8 byte-order mark
    // With multi-key off, a key repeated in a section keeps one value, the last one loaded.
    ini.SetMultiKey(false);
    if (auto content = ReadWholeFile(file)) {
        ini.LoadData(content->data(), content->size());
    }
}

// Removes one pair of matching quotes: 'a' in single quotes becomes a, while a lone quote or a
// mismatched pair is left as it is.
std::string_view StripQuotes(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        return v.substr(1, v.size() - 2);
    }
    return v;
}

}  // namespace

std::optional<std::string> ReadProfileValue(const std::string& file, std::string_view section,
                                            std::string_view key) {
    CSimpleIniA ini;
    Load(ini, file);
    const char* value = ini.GetValue(std::string(section).c_str(), std::string(key).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    // The text belongs to the local ini object, so it is copied before that goes away.
    return std::string(StripQuotes(value));
}

// The fallback stands in for a missing key; a key present with an empty value gives an empty
// string.
std::string ReadProfileString(const std::string& file, std::string_view section,
                              std::string_view key, std::string_view fallback) {
    auto value = ReadProfileValue(file, section, key);
    return value ? *value : std::string(fallback);
}

// Takes the leading number and ignores what follows: "12abc" gives 12, "+0x1F" gives 31, and text
// without digits gives 0. A minus sign gives 0 whatever follows it, and too large a number gives
// UINT_MAX.
unsigned ParseProfileInt(std::string_view v) {
    size_t i = 0;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) {
        ++i;
    }
    if (i < v.size() && v[i] == '-') {
        return 0;
    }
    if (i < v.size() && v[i] == '+') {
        ++i;
    }
    unsigned base = 10;
    if (i + 1 < v.size() && v[i] == '0' && (v[i + 1] == 'x' || v[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    unsigned long long result = 0;
    for (; i < v.size(); ++i) {
        char c = v[i];
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            break;
        }
        result = result * base + digit;
        // Checked after each digit, so result is at most UINT_MAX before the next multiplication,
        // which therefore fits the wider type.
        if (result > UINT_MAX) {
            return UINT_MAX;
        }
    }
    return static_cast<unsigned>(result);
}

unsigned ReadProfileInt(const std::string& file, std::string_view section, std::string_view key,
                        unsigned fallback) {
    auto value = ReadProfileValue(file, section, key);
    return value ? ParseProfileInt(*value) : fallback;
}

// Sets the key, or deletes it when value is nullopt; an empty value is still stored. Deleting a
// key that is not there counts as success, and the file is saved all the same.
bool WriteProfileValue(const std::string& file, std::string_view section, std::string_view key,
                       const std::optional<std::string_view>& value) {
    if (file.empty() || section.empty() || key.empty()) {
        return false;
    }
    // A line break would end the line early and let the rest be read as other
    // keys or sections; such names and values are refused, not written.
    auto breaksLine = [](std::string_view s) { return s.find_first_of("\r\n") != s.npos; };
    // A ']' would end the section name early and a '=' the key: key "a=b" with value "c" would
    // read back as key "a" with value "b=c".
    if (breaksLine(section) || section.find(']') != section.npos || breaksLine(key) ||
        key.find('=') != key.npos || (value && breaksLine(*value))) {
        return false;
    }
    std::lock_guard lock(WriteMutex());
    CSimpleIniA ini;
    Load(ini, file);
    // Affects saving: lines are written as key=value, without blanks around the sign.
    ini.SetSpaces(false);
    std::string sectionName(section), keyName(key);
    if (value) {
        if (ini.SetValue(sectionName.c_str(), keyName.c_str(), std::string(*value).c_str()) < 0) {
            return false;
        }
    } else {
        ini.Delete(sectionName.c_str(), keyName.c_str());
    }
    std::string content;
    // The false leaves out the byte-order mark.
    if (ini.Save(content, false) < 0) {
        return false;
    }
    return WriteFileAtomically(file, content);
}

std::string PathFromWide(std::wstring_view path) {
    return ToUtf8(path);
}

std::wstring ReadProfileStringW(const std::wstring& file, std::wstring_view section,
                                std::wstring_view key, std::wstring_view fallback) {
    auto value = ReadProfileValue(PathFromWide(file), ToUtf8(section), ToUtf8(key));
    return value ? FromUtf8(*value) : std::wstring(fallback);
}

unsigned ReadProfileIntW(const std::wstring& file, std::wstring_view section, std::wstring_view key,
                         unsigned fallback) {
    return ReadProfileInt(PathFromWide(file), ToUtf8(section), ToUtf8(key), fallback);
}

bool WriteProfileStringW(const std::wstring& file, std::wstring_view section, std::wstring_view key,
                         const std::optional<std::wstring_view>& value) {
    // Owns the converted bytes, because the callee gets a view of them that must stay valid during
    // the call. No value stays no value, which deletes the key.
    std::optional<std::string> narrow;
    if (value) {
        narrow = ToUtf8(*value);
    }
    return WriteProfileValue(PathFromWide(file), ToUtf8(section), ToUtf8(key),
                             narrow ? std::optional<std::string_view>(*narrow) : std::nullopt);
}

}  // namespace platform
