// The registry: a machine-wide store of keys and string values, kept in one
// INI file.
//
// The file is TABULO_REGISTRY when that is set and not empty, else
// /etc/tabulo/registry.ini. Each key is one section, named by its full path
// with the root key first:
//
//     [HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\Tabulo.exe]
//     Path=/opt/tabulo
//
// and each value of the key is one "name=value" line of its section. As in
// the Windows registry, key and value names compare without regard to ASCII
// letter case, and a key exists when its section exists or when a key below
// it does. Creating a key writes its empty section.
//
// Every write replaces the file atomically (a temporary file renamed over
// it), creates the file's folder when it is missing, and is serialised with
// the other writes of the process. No function here throws.
#pragma once

#include "platform/platform_export.h"

#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class RegistryRoot {
    ClassesRoot,    // HKEY_CLASSES_ROOT
    CurrentUser,    // HKEY_CURRENT_USER
    LocalMachine,   // HKEY_LOCAL_MACHINE
    Users,          // HKEY_USERS
    CurrentConfig,  // HKEY_CURRENT_CONFIG
};

// "HKEY_LOCAL_MACHINE" and the like.
PLATFORM_EXPORT std::string_view RegistryRootName(RegistryRoot root);

// The registry file of this process: TABULO_REGISTRY, else
// /etc/tabulo/registry.ini.
PLATFORM_EXPORT std::string DefaultRegistryFile();

// One registry file. A subkey is a path of names below the root, separated
// by single backslashes ("SOFTWARE\Vendor\Product"): no empty name, no line
// break and no ']'. A value name is not empty and holds no line break and
// no '=', and does not start with ';', '#' or '['; a value holds no line
// break. Anything else is refused (false or nothing) and writes nothing.
class PLATFORM_EXPORT Registry {
  public:
    explicit Registry(std::string file = DefaultRegistryFile());

    const std::string& file() const { return file_; }

    // True when the key exists (its own section or a key below it).
    bool KeyExists(RegistryRoot root, std::string_view subkey) const;

    // Makes sure the key exists, writing its empty section when it does not.
    // True when the key exists afterwards.
    bool CreateKey(RegistryRoot root, std::string_view subkey);

    // The string value, or nothing when the file, the key or the value is
    // missing. A value written in matching double or single quotes is read
    // without them.
    std::optional<std::string> ReadString(RegistryRoot root, std::string_view subkey,
                                          std::string_view name) const;

    // Stores a string value, creating the key as needed. A value that would
    // not read back as written (spaces at either end, enclosing quotes) is
    // written in double quotes. True when the file was written.
    bool WriteString(RegistryRoot root, std::string_view subkey, std::string_view name,
                     std::string_view value);

  private:
    std::string file_;
};

}  // namespace platform
