/*
 * Checks how output is written to a path the user names, which may be a plain file, a link, a pipe
 * or a device. Plain files and new paths are replaced as a whole, while pipes, devices and
 * descriptor links are opened and written into. ResolveOutput makes that choice and stores it in
 * the target's replace flag. Replacement then does the first kind of write through a temporary
 * file, which takes the place of the old one only on commit.
 */
#include "platform/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "testsupport/temp_dir.h"

namespace platform {
namespace {

using testsupport::TempDir;

// Counts everything in the folder, so a forgotten temporary file shows up whatever its name.
size_t Entries(const TempDir& dir) {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir.path()), {}));
}

TEST(Output, RegularFilesAndNewPathsAreReplacedThroughTheirLinks) {
    TempDir dir;
    const std::string file = dir / "lesson.wav";
    ASSERT_TRUE(WriteOutput(file, "new file"));
    EXPECT_EQ(testsupport::ReadFile(file), "new file");

    // An old file: replaced, its permissions kept.
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    ASSERT_TRUE(WriteOutput(file, "second"));
    EXPECT_EQ(testsupport::ReadFile(file), "second");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link (relative, two hops): the file it names is replaced, the links stay.
    ASSERT_EQ(symlink("lesson.wav", (dir / "hop").c_str()), 0);
    ASSERT_EQ(symlink("hop", (dir / "link.wav").c_str()), 0);
    ASSERT_TRUE(WriteOutput(dir / "link.wav", "through the links"));
    EXPECT_EQ(testsupport::ReadFile(file), "through the links");
    // lstat looks at the link itself; stat would follow it and report the plain file.
    ASSERT_EQ(lstat((dir / "link.wav").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // A link to nothing yet: the file is made where it points.
    ASSERT_EQ(symlink("made.wav", (dir / "dangling").c_str()), 0);
    ASSERT_TRUE(WriteOutput(dir / "dangling", "made"));
    EXPECT_EQ(testsupport::ReadFile(dir / "made.wav"), "made");
    // The five are lesson.wav, hop, link.wav, dangling and made.wav.
    EXPECT_EQ(Entries(dir), 5u) << "no temporary file is left";
}

TEST(Output, FifosDevicesAndDescriptorLinksAreWrittenInto) {
    TempDir dir;
    const std::string fifo = dir / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until someone opens it for reading, so the reader has to
    // run in a second thread.
    auto reader = std::async(std::launch::async, [&] { return testsupport::ReadFile(fifo); });
    ASSERT_TRUE(WriteOutput(fifo, "into the pipe"));
    EXPECT_EQ(reader.get(), "into the pipe");
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";

    OutputTarget target;
    ASSERT_TRUE(ResolveOutput("/dev/null", target));
    EXPECT_FALSE(target.replace);
    EXPECT_TRUE(WriteOutput("/dev/null", "nothing"));

    // /dev/stdout leads to /proc/self/fd/1: the open file is written, even
    // when it is a regular file, and nothing is renamed over anything.
    const std::string out = dir / "stdout.txt";
    // Keeps a second descriptor for the real standard output so it can be put back after the test
    // has redirected it.
    int saved = dup(STDOUT_FILENO);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, STDOUT_FILENO), STDOUT_FILENO);
    close(fd);
    // The results are only stored here and checked after the restore, because a failure message
    // printed now would go into the file under test.
    bool resolved = ResolveOutput("/dev/stdout", target);
    bool written = WriteOutput("/dev/stdout", "to standard output");
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_TRUE(resolved);
    EXPECT_FALSE(target.replace);
    EXPECT_TRUE(written);
    EXPECT_EQ(testsupport::ReadFile(out), "to standard output");
}

TEST(Output, WhatCannotBeWrittenIsRefusedAndAFailedReplacementLeavesTheOldFile) {
    TempDir dir;
    OutputTarget target;
    struct Case {
        std::string path;
        int error;
    };
    // A link that names itself can never be resolved, which gives ELOOP.
    ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
    const Case cases[] = {
        {"", ENOENT},
        {dir.path(), EISDIR},
        {dir / "loop", ELOOP},
        {dir / "no-such-folder/x.wav", ENOENT},
    };
    for (const Case& c : cases) {
        // Cleared so that an error code left by an earlier case cannot pass for this one.
        errno = 0;
        EXPECT_FALSE(WriteOutput(c.path, "x")) << c.path;
        EXPECT_EQ(errno, c.error) << c.path;
    }

    const std::string file = dir / "kept.wav";
    ASSERT_TRUE(WriteOutput(file, "old"));
    ASSERT_TRUE(ResolveOutput(file, target));
    {
        // The inner scope ends the replacement before any commit; its destructor has to remove the
        // half-written temporary file.
        Replacement replacement;
        ASSERT_TRUE(replacement.Begin(target));
        ASSERT_EQ(write(replacement.Fd(), "half", 4), 4);
    }  // never committed
    EXPECT_EQ(testsupport::ReadFile(file), "old");
    // The two are the loop link and kept.wav.
    EXPECT_EQ(Entries(dir), 2u) << "the temporary file is removed";
}

}  // namespace
}  // namespace platform
