// The serial command set against pty pairs standing in for serial ports: the
// test reads every frame on the master side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "serial_control.h"
#include "testsupport/temp_dir.h"
#include "visualizer/CameraData.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Only the third byte varies in this four-byte form: Cmd(0x3F) is 5A 00 3F FD. Frames that start
// with 0xC0 do not fit it and are spelled out in the tests.
Bytes Cmd(uint8_t code) {
    return {0x5A, 0x00, code, 0xFD};
}

// One pty pair linked as TABULO_SERIAL_DIR/com<port>.
class FakePort {
  public:
    // grantpt and unlockpt have to come before anyone opens the slave side, whose path the link
    // exposes as com<port>. O_NOCTTY keeps the pty from becoming the test process's controlling
    // terminal.
    FakePort(const std::string& dir, int port) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master_, 0);
        grantpt(master_);
        unlockpt(master_);
        link_ = dir + "/com" + std::to_string(port);
        std::filesystem::create_symlink(ptsname(master_), link_);
    }
    // The link must go, since the next test's fixture creates the same name in the same directory
    // and create_symlink throws if it exists.
    ~FakePort() {
        close(master_);
        std::filesystem::remove(link_);
    }

    // Everything written within `wait`.
    Bytes Read(std::chrono::milliseconds wait = std::chrono::milliseconds(200)) {
        Bytes got;
        auto until = Clock::now() + wait;
        // Runs for the full `wait` even after bytes have arrived, so an empty result means silence
        // and a frame sent twice shows up as extra bytes.
        while (Clock::now() < until) {
            pollfd p{master_, POLLIN, 0};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            // At least 1 ms: a remainder of 0.4 ms is cut to 0, and a deadline passed since the
            // loop test gives a negative count, which poll would take as "wait forever".
            if (poll(&p, 1, int(std::max<long>(1, left.count()))) <= 0 ||
                (p.revents & POLLIN) == 0) {
                // With the slave side closed, poll returns at once with POLLHUP; the short sleep
                // keeps the loop from spinning until the deadline.
                if ((p.revents & (POLLHUP | POLLERR)) != 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                continue;
            }
            uint8_t buf[256];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0) {
                got.insert(got.end(), buf, buf + n);
            }
        }
        return got;
    }
    // The next `count` bytes, waiting up to `wait` for them.
    Bytes ReadExactly(size_t count, std::chrono::milliseconds wait) {
        Bytes got;
        auto until = Clock::now() + wait;
        while (got.size() < count && Clock::now() < until) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 10) > 0 && (p.revents & POLLIN) != 0) {
                uint8_t buf[256];
                // Never takes more than is still missing, so the following frame stays in the pty
                // for the next call.
                ssize_t n = read(master_, buf, std::min(sizeof buf, count - got.size()));
                if (n > 0) {
                    got.insert(got.end(), buf, buf + n);
                }
            }
        }
        return got;
    }

  private:
    int master_ = -1;
    std::string link_;
};

class SerialTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Static, so the directory outlives every test of the suite; the variable is set before a
        // test constructs its camera.
        static testsupport::TempDir dir;
        dir_ = dir.path();
        setenv("TABULO_SERIAL_DIR", dir_.c_str(), 1);
    }
    static inline std::string dir_;
    // Built anew for each test, once dir_ is filled. A camera local to a test body is destroyed
    // before these members, so frames it writes while closing still find their pty.
    FakePort com1{dir_, 1};
    FakePort com2{dir_, 2};
};

TEST_F(SerialTest, FixedFramesByteForByte) {
    CCameraData camera;
    ASSERT_TRUE(camera.CameraControl(1, 0));
    EXPECT_EQ(com1.Read(), Cmd(0xDE));
    struct Case {
        int command;
        Bytes frame;
    };
    const Case cases[] = {
        {2, Cmd(0x3F)},
        {3, Cmd(0x40)},
        {8, {0xC0, 0x03, 0x07, 0xF0}},
        {9, {0xC0, 0x03, 0x08, 0xF0}},
        {10, Cmd(0x30)},
        {11, Cmd(0x31)},
        {12, Cmd(0x44)},
        {13, Cmd(0x45)},
        {18, Cmd(0x66)},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(camera.CameraControl(1, c.command)) << c.command;
        EXPECT_EQ(com1.Read(), c.frame) << c.command;
    }
}

TEST_F(SerialTest, OpeningTwiceWritesTheOpenFrameOnce) {
    CCameraData camera;
    EXPECT_TRUE(camera.CameraControl(1, 0));
    EXPECT_TRUE(camera.CameraControl(1, 0));
    // One read covers both calls: a repeated open frame would make eight bytes instead of four.
    EXPECT_EQ(com1.Read(), Cmd(0xDE));
}

TEST_F(SerialTest, CommandsForAPortNotOpenWriteNothing) {
    CCameraData camera;
    ASSERT_TRUE(camera.CameraControl(1, 0));
    com1.Read();
    // Takes in closing (1), fixed frames (2, 18), a toggle (4), the sequence (14) and the cycle
    // (17). com1 is checked too, as a command must not stray to the port that is open.
    for (int command : {1, 2, 4, 14, 17, 18}) {
        EXPECT_FALSE(camera.CameraControl(2, command)) << command;
    }
    EXPECT_TRUE(com2.Read().empty());
    EXPECT_TRUE(com1.Read().empty());
}

TEST_F(SerialTest, OutOfRangeAndMissingPortsAreRefused) {
    CCameraData camera;
    EXPECT_FALSE(camera.CameraControl(1, 19));
    EXPECT_FALSE(camera.CameraControl(1, -1));
    EXPECT_FALSE(camera.CameraControl(-1, 0));
    EXPECT_FALSE(camera.CameraControl(9, 0));  // no com9 link, no /dev/ttyS8 here
    EXPECT_TRUE(com1.Read().empty());
}

TEST_F(SerialTest, TogglesAndCycleWriteTheirFramesInTurn) {
    CCameraData camera;
    ASSERT_TRUE(camera.CameraControl(1, 0));
    com1.Read();
    struct Case {
        int command;
        std::vector<Bytes> frames;  // one per call, in order
    };
    // A third or fourth frame shows the wrap-around: 17 has three states, so its fourth call gives
    // 0xC2 again. States belong to the camera object: command 5 ends on 0x4C here, yet a new
    // camera in the next test starts with 0x4C.
    const Case cases[] = {
        {4, {Cmd(0x8A), Cmd(0x89), Cmd(0x8A)}},
        {5, {Cmd(0x4C), Cmd(0x4B), Cmd(0x4C)}},
        {6, {Cmd(0x50), Cmd(0x51)}},
        {7, {{0xC0, 0x04, 0x01, 0xF0}, {0xC0, 0x04, 0x02, 0xF0}}},
        {15, {Cmd(0x8C), Cmd(0x8B), Cmd(0x8C)}},
        {16, {Cmd(0x4D), Cmd(0x4F)}},
        {17, {Cmd(0xC2), Cmd(0xC4), Cmd(0xC0), Cmd(0xC2)}},
    };
    for (const Case& c : cases) {
        for (size_t i = 0; i < c.frames.size(); ++i) {
            EXPECT_TRUE(camera.CameraControl(1, c.command)) << c.command << " #" << i;
            // A shorter window than the default, since each of the 19 calls waits it out: about
            // 1.9 s in all.
            EXPECT_EQ(com1.Read(std::chrono::milliseconds(100)), c.frames[i])
                << c.command << " #" << i;
        }
    }
}

TEST_F(SerialTest, ToggleStatesAreSharedByAllPorts) {
    CCameraData camera;
    ASSERT_TRUE(camera.CameraControl(1, 0));
    ASSERT_TRUE(camera.CameraControl(2, 0));
    com1.Read();
    com2.Read();
    EXPECT_TRUE(camera.CameraControl(1, 5));
    // Continues where port 1 left off; with a state per port this would write 0x4C as well.
    EXPECT_TRUE(camera.CameraControl(2, 5));
    EXPECT_EQ(com1.Read(), Cmd(0x4C));
    EXPECT_EQ(com2.Read(), Cmd(0x4B));
    // Port order reversed, so the cycle's first frame goes to com2 and its second to com1.
    EXPECT_TRUE(camera.CameraControl(2, 17));
    EXPECT_TRUE(camera.CameraControl(1, 17));
    EXPECT_EQ(com2.Read(), Cmd(0xC2));
    EXPECT_EQ(com1.Read(), Cmd(0xC4));
}

TEST_F(SerialTest, CloseWritesItsFrameAndAnswersFalse) {
    CCameraData camera;
    ASSERT_TRUE(camera.CameraControl(1, 0));
    com1.Read();
    // False is also the answer to a close that worked, so the frame read next is what proves it.
    EXPECT_FALSE(camera.CameraControl(1, 1));
    EXPECT_EQ(com1.Read(), Cmd(0xDF));
    EXPECT_FALSE(camera.CameraControl(1, 2));  // closed and forgotten
    EXPECT_TRUE(camera.CameraControl(1, 0));   // opens again
    EXPECT_EQ(com1.Read(), Cmd(0xDE));
}

TEST_F(SerialTest, DestructionClosesEveryOpenPort) {
    {
        CCameraData camera;
        ASSERT_TRUE(camera.CameraControl(2, 0));
        ASSERT_TRUE(camera.CameraControl(1, 0));
        // Drains the open frames, so that what is read after the block comes from the destructor
        // alone.
        com1.Read();
        com2.Read();
    }
    EXPECT_EQ(com1.Read(), Cmd(0xDF));
    EXPECT_EQ(com2.Read(), Cmd(0xDF));
}

TEST_F(SerialTest, SequenceHoldsTheControlLockForItsWholeRun) {
    CCameraData camera;
    ASSERT_TRUE(camera.CameraControl(1, 0));
    ASSERT_TRUE(camera.CameraControl(2, 0));
    com1.Read();
    com2.Read();
    const auto started = Clock::now();
    // The call blocks through its pauses, hence a thread of its own.
    std::thread sequence([&] { EXPECT_TRUE(camera.CameraControl(1, 14)); });
    // Gives the sequence time to take the lock first; otherwise command 2 could run ahead of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Another port's command waits for the control lock.
    EXPECT_TRUE(camera.CameraControl(2, 2));
    const auto other_done = Clock::now();
    sequence.join();
    // Three frames have two pauses between them. Without the lock, the other port's command would
    // be done soon after the 300 ms sleep.
    EXPECT_GE(other_done - started, 2 * visualizer::SerialControl::kSequencePause);
    EXPECT_EQ(com1.ReadExactly(12, std::chrono::seconds(1)),
              (Bytes{0x5A, 0x00, 0x32, 0xFD, 0x5A, 0x00, 0x42, 0xFD, 0x5A, 0x00, 0x41, 0xFD}));
    EXPECT_EQ(com2.Read(), Cmd(0x3F));
}

TEST_F(SerialTest, SequenceFramesAreSpacedByThePause) {
    CCameraData camera;
    ASSERT_TRUE(camera.CameraControl(1, 0));
    com1.Read();
    std::thread sequence([&] { EXPECT_TRUE(camera.CameraControl(1, 14)); });
    // ReadExactly returns as soon as the four bytes are in, so the time taken next is close to the
    // frame's arrival; Read would add its whole window.
    EXPECT_EQ(com1.ReadExactly(4, std::chrono::seconds(1)), Cmd(0x32));
    const auto first = Clock::now();
    EXPECT_EQ(com1.ReadExactly(4, std::chrono::seconds(3)), Cmd(0x42));
    const auto second = Clock::now();
    EXPECT_EQ(com1.ReadExactly(4, std::chrono::seconds(3)), Cmd(0x41));
    const auto third = Clock::now();
    sequence.join();
    // The bound leaves room for late reads: if the first frame is noticed 50 ms late and the
    // second at once, the measured gap is 50 ms too short.
    EXPECT_GE(second - first, std::chrono::milliseconds(1400));
    EXPECT_GE(third - second, std::chrono::milliseconds(1400));
}

}  // namespace
