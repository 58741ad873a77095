/*
 * Checks the file helpers on a real temporary folder: atomic replacement, folder sizes, simple
 * queries, path splitting and the search for the install folder. Missing things are reported
 * through the return value: no value, zero or false, depending on the call. The install folder
 * test changes the process environment and clears it again.
 */
#include "platform/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testsupport/temp_dir.h"

namespace platform {
namespace {

using testsupport::TempDir;

TEST(Fs, AtomicWriteReplacesContentKeepsModeLeavesNoTemporaryFile) {
    TempDir dir;
    std::string file = dir / "settings.ini";
    ASSERT_TRUE(WriteFileAtomically(file, "first", 0600));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The mode is changed by hand so that the next write, which names none, has to take it over
    // from the old file.
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    ASSERT_TRUE(WriteFileAtomically(file, "second"));
    EXPECT_EQ(testsupport::ReadFile(file), "second");
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Only the file itself may be in the folder, so a temporary file left by either write would
    // make this 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(Fs, AtomicWriteIntoMissingFolderFails) {
    TempDir dir;
    // The folders on the way are not created; the write fails instead.
    EXPECT_FALSE(WriteFileAtomically(dir / "no/such/file", "x"));
}

TEST(Fs, DirectorySizeCountsSubfoldersButNotLinks) {
    TempDir dir;
    ASSERT_TRUE(MakeDirectories(dir / "a/b/c"));
    testsupport::WriteFile(dir / "top", std::string(100, 'x'));
    testsupport::WriteFile(dir / "a/b/c/deep", std::string(23, 'x'));
    ASSERT_EQ(symlink((dir / "top").c_str(), (dir / "a/link").c_str()), 0);
    // This link points back to the top folder, so following it would count the same files again
    // and again. The expected 123 is just 100 + 23.
    ASSERT_EQ(symlink(dir.path().c_str(), (dir / "a/loop").c_str()), 0);
    EXPECT_EQ(DirectorySize(dir.path()), 123u);
    EXPECT_EQ(DirectorySize(dir / "missing"), 0u);
}

TEST(Fs, FileQueries) {
    TempDir dir;
    testsupport::WriteFile(dir / "f.txt", "12345");
    EXPECT_EQ(FileSize(dir / "f.txt"), 5u);
    // A folder has no file size and gives the same empty answer as a missing path.
    EXPECT_EQ(FileSize(dir.path()), std::nullopt);
    EXPECT_EQ(FileSize(dir / "missing"), std::nullopt);
    EXPECT_TRUE(PathExists(dir / "f.txt"));
    EXPECT_TRUE(IsDirectory(dir.path()));
    EXPECT_FALSE(IsDirectory(dir / "f.txt"));
    EXPECT_EQ(ReadWholeFile(dir / "f.txt"), "12345");
    EXPECT_EQ(ReadWholeFile(dir / "missing"), std::nullopt);
    EXPECT_FALSE(MakeDirectory(dir / "f.txt"));
}

TEST(Fs, PathPieces) {
    // The folder part keeps its trailing slash, so a file name can be appended directly; a bare
    // name gives an empty folder.
    EXPECT_EQ(DirectoryOf("/srv/app/Tabulo"), "/srv/app/");
    EXPECT_EQ(BaseName("/srv/app/Tabulo"), "Tabulo");
    EXPECT_EQ(DirectoryOf("Tabulo"), "");
    EXPECT_EQ(BaseName("Tabulo"), "Tabulo");
}

TEST(Fs, InstallFolderComesFromTabuloHomeOrTheExecutable) {
    std::string exe = ExecutablePath();
    ASSERT_FALSE(exe.empty());
    // Tied to the name of the test program, so renaming that build target needs a change here.
    EXPECT_EQ(BaseName(exe), "platform_tests");

    // Cleared first because the shell that runs the tests may have it set.
    ASSERT_EQ(unsetenv("TABULO_HOME"), 0);
    EXPECT_EQ(InstallFolder(), DirectoryOf(exe));
    ASSERT_EQ(setenv("TABULO_HOME", "/opt/tabulo", 1), 0);
    // The slash is added when the variable lacks one, so both sources give a folder in the same
    // form.
    EXPECT_EQ(InstallFolder(), "/opt/tabulo/");
    ASSERT_EQ(unsetenv("TABULO_HOME"), 0);
}

}  // namespace
}  // namespace platform
