/*
 * Checks a message queue that other threads can post to and that an event loop can poll through a
 * descriptor. Posted messages wait in order until Peek or Wait takes them out, and the descriptor
 * stays readable as long as one is left. Send skips the queue and calls the handler directly,
 * returning its result. Closing the window stops both ways in.
 */
#include "platform/message_window.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The zero timeout makes this a test of the present state; it never waits.
bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(MessageWindow, PostedMessagesArriveInOrderAndDriveTheEventFd) {
    platform::MessageWindow window(0x2a);
    EXPECT_EQ(window.X11Window(), 0x2au);
    ASSERT_GE(window.EventFd(), 0);
    EXPECT_FALSE(Readable(window.EventFd()));
    EXPECT_FALSE(window.Peek().has_value());

    EXPECT_TRUE(window.Post(0x401, 0, 0));
    // The negative value shows that the last argument keeps its sign on the way through the queue.
    EXPECT_TRUE(window.Post(0x466, 7, -3));
    EXPECT_TRUE(Readable(window.EventFd()));
    EXPECT_EQ(window.Pending(), 2u);

    // Despite its name, Peek removes the message: the Wait below gets the second one.
    auto first = window.Peek();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->message, 0x401u);
    EXPECT_TRUE(Readable(window.EventFd())) << "one message still waits";
    auto second = window.Wait(10ms);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->message, 0x466u);
    EXPECT_EQ(second->wparam, 7u);
    EXPECT_EQ(second->lparam, -3);
    EXPECT_FALSE(Readable(window.EventFd())) << "drained queue leaves the fd quiet";
    EXPECT_FALSE(window.Wait(5ms).has_value());
}

TEST(MessageWindow, ClosedWindowRefusesPostsAndSends) {
    platform::MessageWindow window;
    int calls = 0;
    // The lambda captures nothing, so it can serve as a plain function pointer; the counter
    // reaches it through the context pointer.
    window.SetSendHandler(
        [](void* ctx, const platform::WindowMessage& m) -> intptr_t {
            ++*static_cast<int*>(ctx);
            return static_cast<intptr_t>(m.wparam) + 1;
        },
        &calls);
    EXPECT_EQ(window.Send(0x143, 41), 42);
    window.Close();
    EXPECT_TRUE(window.IsClosed());
    EXPECT_FALSE(window.Post(0x401));
    // A closed window answers 0 without calling the handler, so the count below stays at 1.
    EXPECT_EQ(window.Send(0x143, 41), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(window.Pending(), 0u);
}

TEST(MessageWindow, ManyPostersOneReaderLoseNothing) {
    platform::MessageWindow window;
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&window, t] {
            for (int i = 0; i < kEach; ++i) {
                // The message number carries the thread and the first argument its running count,
                // so the reader can tell where each message came from.
                window.Post(0x400 + static_cast<uint32_t>(t), static_cast<uintptr_t>(i));
            }
        });
    }
    // Holds the count expected next from each thread. Messages of different threads may mix
    // freely, but those of one thread must arrive as 0, 1, 2 and so on.
    std::vector<int> next(kThreads, 0);
    int got = 0;
    while (got < kThreads * kEach) {
        auto m = window.Wait(2000ms);
        ASSERT_TRUE(m) << "lost after " << got;
        int t = static_cast<int>(m->message - 0x400);
        EXPECT_EQ(static_cast<int>(m->wparam), next[t]++) << "per-poster order";
        ++got;
    }
    for (auto& p : posters) {
        p.join();
    }
    EXPECT_EQ(window.Pending(), 0u);
}

}  // namespace
