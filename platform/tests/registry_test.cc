/*
 * Checks a registry kept in an INI-like text file, where a bracketed section is a key and
 * name=value lines are its values. Apart from the environment test, which changes the process-wide
 * TABULO_REGISTRY, each test points a Registry at a path inside its own TempDir. Tests seed that
 * file with WriteFile or through CreateKey and WriteString, then check the outcome through
 * KeyExists and ReadString, and often by comparing the raw text from ReadFile, which also shows
 * when a call left the file untouched.
 */
#include "platform/registry.h"

#include <cstdlib>
#include <initializer_list>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/temp_dir.h"

namespace platform {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

constexpr RegistryRoot kHKLM = RegistryRoot::LocalMachine;
constexpr const char* kAppPath =
    R"(SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\Tabulo.exe)";

TEST(Registry, FileComesFromTheEnvironment) {
    const char* saved = std::getenv("TABULO_REGISTRY");
    // Copied before the first setenv, because changing the variable may invalidate the pointer
    // getenv returned.
    std::string old = saved ? saved : "";

    setenv("TABULO_REGISTRY", "/tmp/some/registry.ini", 1);
    EXPECT_EQ(DefaultRegistryFile(), "/tmp/some/registry.ini");
    EXPECT_EQ(Registry().file(), "/tmp/some/registry.ini");
    // A variable that is set but empty counts as unset: both give the default path.
    setenv("TABULO_REGISTRY", "", 1);
    EXPECT_EQ(DefaultRegistryFile(), "/etc/tabulo/registry.ini");
    unsetenv("TABULO_REGISTRY");
    EXPECT_EQ(DefaultRegistryFile(), "/etc/tabulo/registry.ini");

    // When the variable was unset at the start, the unsetenv above has already restored that
    // state.
    if (saved) {
        setenv("TABULO_REGISTRY", old.c_str(), 1);
    }
}

TEST(Registry, CreateKeyWritesItsEmptySectionOnce) {
    TempDir dir;
    // The folder of the registry file does not exist yet.
    Registry reg(dir / "etc/tabulo/registry.ini");
    EXPECT_FALSE(reg.KeyExists(kHKLM, kAppPath));
    ASSERT_TRUE(reg.CreateKey(kHKLM, kAppPath));
    // Kept as the reference for the second CreateKey, which must add no second section and must
    // not respell the first.
    const std::string once = ReadFile(reg.file());
    EXPECT_EQ(once,
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App "
              "Paths\\Tabulo.exe]\n");
    EXPECT_TRUE(reg.KeyExists(kHKLM, kAppPath));

    // Again, in another letter case: the key is already there.
    ASSERT_TRUE(
        reg.CreateKey(kHKLM, R"(software\microsoft\windows\currentversion\app paths\TABULO.EXE)"));
    EXPECT_EQ(ReadFile(reg.file()), once);
    // The same path under another root is another key.
    EXPECT_FALSE(reg.KeyExists(RegistryRoot::CurrentUser, kAppPath));
}

TEST(Registry, CreateKeyKeepsWhatIsThere) {
    TempDir dir;
    Registry reg(dir / "registry.ini");
    // Written directly, not through Registry, so the file holds a comment line and sections that
    // CreateKey must carry over.
    WriteFile(reg.file(),
              "; edited by hand\n[HKEY_CURRENT_USER\\Software\\Other]\nName=value\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product]\nVersion=2\n");
    ASSERT_TRUE(reg.CreateKey(kHKLM, "SOFTWARE\\Vendor\\Other"));
    EXPECT_EQ(reg.ReadString(RegistryRoot::CurrentUser, "Software\\Other", "Name"), "value");
    EXPECT_EQ(reg.ReadString(kHKLM, "SOFTWARE\\Vendor\\Product", "Version"), "2");
    EXPECT_TRUE(reg.KeyExists(kHKLM, "SOFTWARE\\Vendor\\Other"));
    EXPECT_NE(ReadFile(reg.file()).find("; edited by hand"), std::string::npos);

    // A key with keys below it exists, and creating it writes nothing.
    const std::string before = ReadFile(reg.file());
    // No section is named SOFTWARE\Vendor; it exists only because Product and Other lie below it.
    EXPECT_TRUE(reg.KeyExists(kHKLM, "software\\vendor"));
    EXPECT_TRUE(reg.KeyExists(kHKLM, "SOFTWARE"));
    // Parents match by whole path components: SOFTWARE\Vend is a text prefix of SOFTWARE\Vendor
    // but not a key above it.
    EXPECT_FALSE(reg.KeyExists(kHKLM, "SOFTWARE\\Vend"));
    ASSERT_TRUE(reg.CreateKey(kHKLM, "SOFTWARE\\Vendor"));
    EXPECT_EQ(ReadFile(reg.file()), before);
}

TEST(Registry, ReadsValuesAsWrittenByHand) {
    TempDir dir;
    Registry reg(dir / "registry.ini");
    // Combines what an editor may leave behind: a UTF-8 byte order mark before the first bracket,
    // CRLF line ends, lower-case names, spaces around the equals sign and quoted values.
    WriteFile(reg.file(),
              "\xEF\xBB\xBF[hkey_local_machine\\software\\microsoft\\windows\\currentversion\\"
              "app paths\\tabulo.exe]\r\n"
              "path = \"/opt/Tabulo Board\"\r\nEmpty=\r\nSingle='x'\r\n");
    struct Case {
        const char* name;
        // Separates a value that is present but empty ("") from one that is absent (nullopt).
        std::optional<std::string> want;
    } cases[] = {
        {"Path", "/opt/Tabulo Board"},
        {"PATH", "/opt/Tabulo Board"},
        {"Empty", ""},
        {"Single", "x"},
        {"Missing", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reg.ReadString(kHKLM, kAppPath, c.name), c.want) << c.name;
    }
    EXPECT_EQ(reg.ReadString(kHKLM, "SOFTWARE\\Missing", "Path"), std::nullopt);
    EXPECT_EQ(Registry(dir / "missing.ini").ReadString(kHKLM, kAppPath, "Path"), std::nullopt);
    // A path that is a folder reads like a missing file: no value and no exception.
    EXPECT_EQ(Registry(dir.path()).ReadString(kHKLM, kAppPath, "Path"), std::nullopt);
}

TEST(Registry, ValuesReadBackAsWritten) {
    TempDir dir;
    Registry reg(dir / "registry.ini");
    // Reading strips outer spaces and a pair of quotes, as the hand-written file shows, so values
    // that themselves begin or end with these must come back whole, as must a lone quote.
    const char* values[] = {
        "/opt/tabulo", "",
        "  spaced  ",  "\"quoted\"",
        "'single'",    "\"",
        "a \"b\" c",   "C:\\Program Files\\Tabulo",
        "=;#[]",       "\xC3\xBC\xE4\xB8\xAD",
    };
    for (const char* value : values) {
        // Each pass overwrites the same value, so the last array entry is the one still expected
        // at the end.
        ASSERT_TRUE(reg.WriteString(kHKLM, kAppPath, "Path", value)) << value;
        EXPECT_EQ(reg.ReadString(kHKLM, kAppPath, "path"), value);
    }
    // Writing a value to a missing key creates it.
    ASSERT_TRUE(reg.WriteString(RegistryRoot::CurrentUser, "Software\\New", "n", "1"));
    EXPECT_TRUE(reg.KeyExists(RegistryRoot::CurrentUser, "Software\\New"));
    EXPECT_EQ(reg.ReadString(kHKLM, kAppPath, "Path"), "\xC3\xBC\xE4\xB8\xAD");
}

TEST(Registry, RefusesWhatTheFileCannotHold) {
    TempDir dir;
    Registry reg(dir / "registry.ini");
    ASSERT_TRUE(reg.WriteString(kHKLM, "SOFTWARE\\A", "Path", "/opt"));
    const std::string before = ReadFile(reg.file());

    // Covers empty path components, a closing bracket, line breaks, a trailing space and a NUL.
    // The explicit length 3 keeps the NUL inside the view; a plain literal would end at "A".
    for (std::string_view subkey :
         std::initializer_list<std::string_view>{"", "\\A", "A\\", "A\\\\B", "A]B", "A\nB", "A\rB",
                                                 "A ", std::string_view("A\0B", 3)}) {
        EXPECT_FALSE(reg.CreateKey(kHKLM, subkey)) << subkey;
        EXPECT_FALSE(reg.WriteString(kHKLM, subkey, "Path", "x")) << subkey;
        EXPECT_FALSE(reg.KeyExists(kHKLM, subkey)) << subkey;
    }
    // These names could not be read back as themselves: "a=b" would split at its equals sign, and
    // a leading ; # or [ would make the line something other than a value.
    for (std::string_view name :
         std::initializer_list<std::string_view>{"", "a=b", "a\nb", ";x", "#x", "[x", " x", "x "}) {
        EXPECT_FALSE(reg.WriteString(kHKLM, "SOFTWARE\\A", name, "x")) << name;
        EXPECT_EQ(reg.ReadString(kHKLM, "SOFTWARE\\A", name), std::nullopt) << name;
    }
    // A line break in a value cannot add a value or a key.
    EXPECT_FALSE(reg.WriteString(kHKLM, "SOFTWARE\\A", "Path", "/opt\nEvil=1"));
    EXPECT_FALSE(reg.WriteString(kHKLM, "SOFTWARE\\A", "Path", "/opt\r[HKEY_USERS\\X]"));
    // One comparison covers all the refusals above: none may have changed a byte.
    EXPECT_EQ(ReadFile(reg.file()), before);
}

TEST(Registry, UnwritableFileFails) {
    TempDir dir;
    // A regular file where a folder is needed makes creation fail even for root, which permission
    // bits would not.
    WriteFile(dir / "not-a-folder", "x");
    Registry reg(dir / "not-a-folder/registry.ini");
    EXPECT_FALSE(reg.CreateKey(kHKLM, kAppPath));
    EXPECT_FALSE(reg.WriteString(kHKLM, kAppPath, "Path", "/opt"));
    EXPECT_FALSE(reg.KeyExists(kHKLM, kAppPath));
    EXPECT_FALSE(Registry("").CreateKey(kHKLM, kAppPath));
}

TEST(Registry, ConcurrentWritersLoseNothing) {
    TempDir dir;
    Registry reg(dir / "registry.ini");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // All four threads share one Registry. Even steps create keys K0 to K18 and odd steps
        // write values v1 to v19, so 40 keys and 40 values must survive. If two writers each read
        // the old file and wrote it back, one would erase the other's entry.
        threads.emplace_back([&reg, t] {
            for (int i = 0; i < 20; ++i) {
                std::string key = "SOFTWARE\\T" + std::to_string(t);
                if (i % 2 == 0) {
                    reg.CreateKey(kHKLM, key + "\\K" + std::to_string(i));
                } else {
                    reg.WriteString(kHKLM, key, "v" + std::to_string(i), std::to_string(i));
                }
            }
        });
    }
    // Joined before checking, so every write has finished; destroying a joinable thread would also
    // end the process.
    for (auto& th : threads) {
        th.join();
    }
    for (int t = 0; t < 4; ++t) {
        std::string key = "SOFTWARE\\T" + std::to_string(t);
        for (int i = 0; i < 20; ++i) {
            if (i % 2 == 0) {
                EXPECT_TRUE(reg.KeyExists(kHKLM, key + "\\K" + std::to_string(i)));
            } else {
                EXPECT_EQ(reg.ReadString(kHKLM, key, "v" + std::to_string(i)), std::to_string(i));
            }
        }
    }
}

}  // namespace
}  // namespace platform
