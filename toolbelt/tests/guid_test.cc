/*
 * Checks that GetGUID yields 20-character ids that are unique across threads and forked processes
 * and that sort by the time they were made. Uniqueness is measured by pouring the ids into a set
 * and comparing its size with the number made. The process test gets its children's ids back
 * through one pipe per child.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "toolbelt/Toolbelt.h"

namespace {

std::string NewId() {
    // 20 characters plus the terminator.
    char buf[21] = {};
    GetGUID(buf);
    return buf;
}

TEST(Guid, ShapeAndOrderWithinAThread) {
    std::string previous = NewId();
    for (int i = 0; i < 10000; ++i) {
        std::string id = NewId();
        ASSERT_EQ(id.size(), 20u);
        ASSERT_EQ(id.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos)
            << id;
        ASSERT_LT(previous, id);
        previous = id;
    }
}

TEST(Guid, UniqueAcrossThreads) {
    constexpr int kThreads = 4, kEach = 20000;
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it. Each thread appends only to its own
        // made[t], so no lock is needed.
        threads.emplace_back([&made, t] {
            for (int i = 0; i < kEach; ++i) {
                made[t].push_back(NewId());
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    std::set<std::string> all;
    for (auto& v : made) {
        all.insert(v.begin(), v.end());
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

// Ids from processes running at once (forked after the parent made ids, so
// they share its state) never collide, and ids made later sort later.
TEST(Guid, UniqueAcrossProcessesAndTimeOrdered) {
    std::string before = NewId();
    constexpr int kChildren = 3, kEach = 2000;
    std::vector<int> pipes;
    std::vector<pid_t> pids;
    for (int c = 0; c < kChildren; ++c) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            for (int i = 0; i < kEach; ++i) {
                char buf[21] = {};
                GetGUID(buf);
                if (write(fds[1], buf, 20) != 20) {
                    _exit(1);
                }
            }
            // Leaves at once, so the child neither continues into the parent's half of the test
            // nor runs exit handlers.
            _exit(0);
        }
        // The parent must drop its write end, or the read loop below would never see end of file.
        close(fds[1]);
        pipes.push_back(fds[0]);
        pids.push_back(pid);
    }
    std::set<std::string> all;
    for (int i = 0; i < kEach; ++i) {
        all.insert(NewId());
    }
    for (int fd : pipes) {
        char buf[20];
        while (read(fd, buf, 20) == 20) {
            all.insert(std::string(buf, 20));
        }
        close(fd);
    }
    for (pid_t pid : pids) {
        int status;
        waitpid(pid, &status, 0);
        EXPECT_EQ(status, 0);
    }
    // Three children and the parent make 4 * 2000 = 8000 ids.
    EXPECT_EQ(all.size(), static_cast<size_t>((kChildren + 1) * kEach));
    EXPECT_LT(before, *all.begin());
    // Waits 2 ms so that the next id is clearly made later than the largest one collected.
    usleep(2000);
    EXPECT_LT(*all.rbegin(), NewId());
}

TEST(Guid, NullBufferIsRefused) {
    EXPECT_EQ(GetGUID(nullptr), nullptr);
}

}  // namespace
