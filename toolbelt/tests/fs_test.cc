/*
 * Exercises the toolbelt's file helpers: the module path, profile reads and writes, extension
 * lookup, folder size and file existence. Tests that write files do so inside a TempDir of their
 * own, while the module path test steers its result through TABULO_HOME. Besides return values,
 * they check what a call leaves behind after a refusal or a miss.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "testsupport/temp_dir.h"
#include "toolbelt/Toolbelt.h"

namespace {

using namespace TavelUtil::FS;
using testsupport::TempDir;

// Widens byte by byte, so only ASCII text keeps its meaning.
std::wstring W(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

TEST(ToolbeltFs, ModulePathEndsInSlash) {
    setenv("TABULO_HOME", "/opt/tabulo", 1);
    EXPECT_EQ(GetModulePath(), L"/opt/tabulo/");
    // Without the variable, the path must lead to the folder that holds toolbelt_tests.
    unsetenv("TABULO_HOME");
    std::wstring own = GetModulePath();
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(own.back(), L'/');
    EXPECT_TRUE(IsFileExist(own + L"toolbelt_tests"));
}

TEST(ToolbeltFs, ProfileFunctions) {
    TempDir dir;
    std::wstring file = W(dir / "Locale.ini");
    EXPECT_EQ(GetProfileStringW(L"Server", L"Gallery", nullptr, file), L"");
    EXPECT_EQ(GetProfileIntW(L"FileInfo", L"Offset", 0, file), 0u);

    EXPECT_NE(WriteProfileStringW(L"FileInfo", L"FileName", L"Stunde 3.pptx", file), 0);
    EXPECT_NE(WriteProfileInt(L"FileInfo", L"Offset", 40960, file), 0);
    EXPECT_EQ(GetProfileStringW(L"fileinfo", L"FILENAME", nullptr, file), L"Stunde 3.pptx");
    EXPECT_EQ(GetProfileIntW(L"FileInfo", L"Offset", 0, file), 40960u);
    EXPECT_EQ(GetProfileIntW(L"FileInfo", L"FileName", 7, file), 0u);  // present, not a number
    EXPECT_EQ(GetProfileStringW(nullptr, L"x", L"d", file), L"d");
    // The line break would slip in a second Offset entry, so the write must return 0 and leave
    // 40960 in place.
    EXPECT_EQ(WriteProfileStringW(L"FileInfo", L"FileName", L"a\nOffset=1", file), 0);
    EXPECT_EQ(GetProfileIntW(L"FileInfo", L"Offset", 0, file), 40960u);
}

TEST(ToolbeltFs, ExtensionOfTheLastComponent) {
    struct Case {
        const wchar_t* path;
        const wchar_t* ext;
    } cases[] = {
        {L"Rootlist\\Maths\\lesson.PPTX", L"PPTX"},
        {L"/srv/a.b/file", L""},
        {L"a.b\\file", L""},
        {L"archive.tar.gz", L"gz"},
        {L"noext", L""},
        {L"trailing.", L""},
        {L"", L""},
        {L"x/.hidden", L"hidden"},
    };
    for (const auto& c : cases) {
        // A leftover value shows that ext is emptied even when no extension is found.
        std::wstring ext = L"stale";
        int found = GetExtFromPath(c.path, ext);
        EXPECT_EQ(ext, c.ext) << c.path;
        EXPECT_EQ(found != 0, *c.ext != 0) << c.path;
    }
}

TEST(ToolbeltFs, DirSizeCountsSubfolders) {
    TempDir dir;
    std::filesystem::create_directories(dir / "user/sub");
    // 1000 bytes here plus 24 one level down give 1024, so the folders themselves add nothing.
    testsupport::WriteFile(dir / "user/a", std::string(1000, 'a'));
    testsupport::WriteFile(dir / "user/sub/b", std::string(24, 'b'));
    EXPECT_EQ(GetDirSize(W(dir / "user")), 1024ul);
    EXPECT_EQ(GetDirSize(W(dir / "none")), 0ul);
    EXPECT_EQ(IsFileExist(W(dir / "user/a")), 1);
    EXPECT_EQ(IsFileExist(W(dir / "user/c")), 0);
}

}  // namespace
