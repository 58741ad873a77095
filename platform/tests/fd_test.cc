/*
 * Checks the owner of a file descriptor and the helpers that move whole buffers through pipes,
 * files and sockets. The transfers are larger than the kernel buffers, so one side has to run in a
 * thread while the other drains it. Closing an end is part of the protocol: it gives the reader
 * its end of input and gives the sender its error. Builds with test hooks also make chosen writes
 * fail.
 */
#include "platform/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace {

// A fresh pipe for each test; both ends are closed by their holders when it goes out of scope.
struct Pipe {
    platform::UniqueFd read, write;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read.Reset(fds[0]);
        write.Reset(fds[1]);
    }
};

TEST(Fd, UniqueFdClosesOnceAndMovesOwnership) {
    Pipe p;
    // The number is kept because the holder is empty after the move, and it is needed later to ask
    // the kernel whether the descriptor is closed.
    int raw = p.read.Get();
    platform::UniqueFd moved = std::move(p.read);
    EXPECT_FALSE(p.read.Valid());
    EXPECT_EQ(moved.Get(), raw);
    EXPECT_TRUE(moved.Close());
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "closed";
    EXPECT_TRUE(moved.Close()) << "closing an empty holder is harmless";
}

TEST(Fd, WriteAllAndReadFullMoveEveryByteAcrossShortTransfers) {
    Pipe p;
    // More than a pipe buffer, so the writer sees short writes and blocks.
    std::string data(300000, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        // 31 is odd, so the pattern runs through all 256 byte values before it repeats, and
        // misplaced data shows up in the comparison.
        data[i] = static_cast<char>(i * 31 + 7);
    }
    std::thread writer([&] {
        EXPECT_TRUE(platform::WriteAll(p.write.Get(), data.data(), data.size()));
        // ReadFull below asks for 10 bytes more than are sent, so it returns only at the end of
        // input. Without this close it would wait for ever.
        p.write.Close();
    });
    std::string got(data.size() + 10, '\0');
    ssize_t n = platform::ReadFull(p.read.Get(), got.data(), got.size());
    writer.join();
    ASSERT_EQ(n, static_cast<ssize_t>(data.size())) << "short only at the end of input";
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(got, data);
}

#ifdef TABULO_TEST_HOOKS  // the write-fault switch exists in test builds only
TEST(Fd, InjectedWriteFaultsFailTheNthWriteOnceOrFromThenOn) {
    Pipe p;
    char byte = 'x';
    // The count starts here: the first write passes, the second fails with ENOSPC, and false makes
    // it a single failure.
    platform::testing::FailNthWrite(2, ENOSPC, false);
    EXPECT_TRUE(platform::WriteAll(p.write.Get(), &byte, 1));
    EXPECT_FALSE(platform::testing::WriteFaultFired());
    errno = 0;
    EXPECT_FALSE(platform::WriteAll(p.write.Get(), &byte, 1));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_TRUE(platform::testing::WriteFaultFired());
    EXPECT_TRUE(platform::WriteAll(p.write.Get(), &byte, 1)) << "a one-off fault";

    // O_TMPFILE gives a file with no name, so nothing has to be deleted afterwards.
    platform::UniqueFd file(::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.Valid());
    // With true the fault stays on from the first write until it is cleared.
    platform::testing::FailNthWrite(1, EIO, true);
    for (int i = 0; i < 3; ++i) {
        errno = 0;
        EXPECT_FALSE(platform::PWriteAll(file.Get(), &byte, 1, i));
        EXPECT_EQ(errno, EIO);
    }
    platform::testing::ClearWriteFaults();
    EXPECT_TRUE(platform::PWriteAll(file.Get(), &byte, 1, 0));
    // The failed writes were aimed at offsets 0, 1 and 2; had one at 1 or 2 landed, the file would
    // be longer than one byte.
    EXPECT_EQ(::lseek(file.Get(), 0, SEEK_END), 1) << "only the write after the faults landed";
}
#endif

TEST(Fd, SendAllToAPeerThatHasGoneIsAnErrorNotASignal) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    platform::UniqueFd mine(pair[0]);
    platform::UniqueFd theirs(pair[1]);
    std::string data(300000, 'd');  // more than the socket buffers hold
    std::thread reader([&] {
        std::string got(data.size(), '\0');
        // Asks for exactly the amount sent, so it returns without waiting for the other side to
        // close.
        EXPECT_EQ(platform::ReadFull(theirs.Get(), got.data(), got.size()),
                  static_cast<ssize_t>(got.size()));
        EXPECT_EQ(got, data);
        theirs.Reset();
    });
    EXPECT_TRUE(platform::SendAll(mine.Get(), data.data(), data.size()));
    // The reader closes its end last, so after the join the peer is certain to be gone and the
    // next send must fail.
    reader.join();
    errno = 0;
    // Without MSG_NOSIGNAL this would end the test program with SIGPIPE.
    EXPECT_FALSE(platform::SendAll(mine.Get(), data.data(), 10));
    EXPECT_EQ(errno, EPIPE);
}

}  // namespace
