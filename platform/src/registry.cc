/*
 * Emulates a registry of string values in an INI file: a section is named by root and subkey, and
 * its lines hold the values. Names are checked first, so that what is written can be parsed back
 * unchanged. Each operation then loads the file afresh; CreateKey and WriteString hold a
 * process-wide mutex from that load until the save, so concurrent writers in the process do not
 * drop each other's changes. StoredForm and StripQuotes are a pair: one adds the quotes the other
 * removes.
 */
#include "platform/registry.h"

#include <SimpleIni.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/fs.h"

namespace platform {
namespace {

constexpr const char* kDefaultRegistryFile = "/etc/tabulo/registry.ini";

std::mutex& WriteMutex() {
    static std::mutex mutex;
    return mutex;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool HasLineBreakOrNul(std::string_view s) {
    // The length is given because a view made from the bare literal would stop at the NUL. A NUL
    // must be refused since the names and values go on as C strings, which it would cut short.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A subkey the file can hold as part of a section name: names separated by
// single backslashes, none of them empty, no ']' (it would end the section
// name) and no blank at the end (it would be trimmed on reading).
bool IsValidSubkey(std::string_view subkey) {
    if (subkey.empty() || HasLineBreakOrNul(subkey) || subkey.find(']') != subkey.npos ||
        IsBlank(subkey.back())) {
        return false;
    }
    size_t start = 0;
    while (true) {
        size_t end = subkey.find('\\', start);
        // Catches an empty name in each position: "\A" has end equal to start at 0, "A\\B" has it
        // at 2, and "A\" leaves start at the end of the text with no separator found.
        if (end == start || (end == subkey.npos && start == subkey.size())) {
            return false;
        }
        if (end == subkey.npos) {
            return true;
        }
        start = end + 1;
    }
}

// A value name the file can hold as the key of a line.
bool IsValidValueName(std::string_view name) {
    // A leading ';' or '#' would turn the line into a comment and '[' into a section header, '='
    // would end the key early, and outer blanks would be trimmed on reading.
    return !name.empty() && !HasLineBreakOrNul(name) && name.find('=') == name.npos &&
           name.front() != ';' && name.front() != '#' && name.front() != '[' &&
           !IsBlank(name.front()) && !IsBlank(name.back());
}

std::string SectionName(RegistryRoot root, std::string_view subkey) {
    std::string name(RegistryRootName(root));
    name += '\\';
    name += subkey;
    return name;
}

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folds ASCII letters alone, to go with the case-insensitive section lookup of CSimpleIniA.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (AsciiLower(text[i]) != AsciiLower(prefix[i])) {
            return false;
        }
    }
    return true;
}

// A file that is missing or unreadable loads as an empty registry; a garbled
// one as whatever could be parsed from it.
void Load(CSimpleIniA& ini, const std::string& file) {
    ini.SetUnicode(true);  // strips a UTF-8 byte-order mark
    ini.SetMultiKey(false);
    ini.SetSpaces(false);
    if (auto content = ReadWholeFile(file)) {
        ini.LoadData(content->data(), content->size());
    }
}

bool Save(const CSimpleIniA& ini, const std::string& file) {
    std::string content;
    if (ini.Save(content, false) < 0) {
        return false;
    }
    std::string folder(DirectoryOf(file));
    // The folder has to exist before the file can be written into it; when the path has no folder
    // part, nothing is made.
    if (!folder.empty() && !MakeDirectories(folder)) {
        return false;
    }
    return WriteFileAtomically(file, content, 0644);
}

// A key also exists when some section lies below it: a section HKEY_USERS\A\B makes HKEY_USERS\A
// exist without a section of its own.
bool KeyExistsIn(const CSimpleIniA& ini, const std::string& section) {
    if (ini.SectionExists(section.c_str())) {
        return true;
    }
    // The closing backslash keeps siblings apart: HKEY_USERS\Ab must not count as lying below
    // HKEY_USERS\A.
    std::string below = section + '\\';
    CSimpleIniA::TNamesDepend sections;
    ini.GetAllSections(sections);
    for (const auto& entry : sections) {
        if (StartsWithNoCase(entry.pItem, below)) {
            return true;
        }
    }
    return false;
}

std::string_view StripQuotes(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        return v.substr(1, v.size() - 2);
    }
    return v;
}

// The text to store so that reading it back (blanks trimmed, one pair of
// enclosing quotes removed) gives `value` again.
std::string StoredForm(std::string_view value) {
    // Quotes are needed for outer blanks, and for a value already in quotes: "x" with its quotes
    // is stored as ""x"", and reading takes off the outer pair. The empty test comes first because
    // front and back need a character.
    bool needsQuotes = !value.empty() && (IsBlank(value.front()) || IsBlank(value.back()) ||
                                          StripQuotes(value).size() != value.size());
    if (!needsQuotes) {
        return std::string(value);
    }
    return '"' + std::string(value) + '"';
}

}  // namespace

// These names begin the section names in the file, so changing one would cut existing entries off
// from their lookups.
std::string_view RegistryRootName(RegistryRoot root) {
    switch (root) {
        case RegistryRoot::ClassesRoot:
            return "HKEY_CLASSES_ROOT";
        case RegistryRoot::CurrentUser:
            return "HKEY_CURRENT_USER";
        case RegistryRoot::LocalMachine:
            return "HKEY_LOCAL_MACHINE";
        case RegistryRoot::Users:
            return "HKEY_USERS";
        case RegistryRoot::CurrentConfig:
            return "HKEY_CURRENT_CONFIG";
    }
    return "HKEY_LOCAL_MACHINE";
}

std::string DefaultRegistryFile() {
    const char* file = std::getenv("TABULO_REGISTRY");
    // A variable that is set but empty counts as unset.
    return (file != nullptr && *file != '\0') ? std::string(file) : kDefaultRegistryFile;
}

Registry::Registry(std::string file) : file_(std::move(file)) {}

bool Registry::KeyExists(RegistryRoot root, std::string_view subkey) const {
    if (!IsValidSubkey(subkey)) {
        return false;
    }
    CSimpleIniA ini;
    Load(ini, file_);
    return KeyExistsIn(ini, SectionName(root, subkey));
}

bool Registry::CreateKey(RegistryRoot root, std::string_view subkey) {
    if (file_.empty() || !IsValidSubkey(subkey)) {
        return false;
    }
    std::lock_guard lock(WriteMutex());
    CSimpleIniA ini;
    Load(ini, file_);
    std::string section = SectionName(root, subkey);
    // An existing key is a success and leaves the file untouched, also when it exists just through
    // sections below it.
    if (KeyExistsIn(ini, section)) {
        return true;
    }
    // A null key and value add the bare section, which is how a key without values is kept.
    if (ini.SetValue(section.c_str(), nullptr, nullptr) < 0) {
        return false;
    }
    return Save(ini, file_);
}

// Gives nullopt for a name that could not be stored as well as for a missing value; a stored empty
// value comes back as an empty string.
std::optional<std::string> Registry::ReadString(RegistryRoot root, std::string_view subkey,
                                                std::string_view name) const {
    if (!IsValidSubkey(subkey) || !IsValidValueName(name)) {
        return std::nullopt;
    }
    CSimpleIniA ini;
    Load(ini, file_);
    const char* value =
        ini.GetValue(SectionName(root, subkey).c_str(), std::string(name).c_str(), nullptr);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(StripQuotes(value));
}

bool Registry::WriteString(RegistryRoot root, std::string_view subkey, std::string_view name,
                           std::string_view value) {
    if (file_.empty() || !IsValidSubkey(subkey) || !IsValidValueName(name) ||
        HasLineBreakOrNul(value)) {
        return false;
    }
    std::lock_guard lock(WriteMutex());
    CSimpleIniA ini;
    Load(ini, file_);
    std::string section = SectionName(root, subkey);
    // A negative result is an error; adding and replacing both give positive ones.
    if (ini.SetValue(section.c_str(), std::string(name).c_str(), StoredForm(value).c_str()) < 0) {
        return false;
    }
    return Save(ini, file_);
}

}  // namespace platform
