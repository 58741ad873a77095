/*
 * Runs RaiseToTimeCritical in short-lived threads, so the test runner's own thread is not raised.
 * One test compares the returned value with the policy and nice value the system reports for that
 * thread, accepting any of the three outcomes; the other checks that the starting thread keeps its
 * policy.
 */
#include "platform/thread_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Whatever this machine allows, the thread must end up where the result says.
TEST(ThreadPriority, ResultMatchesTheThreadsActualScheduling) {
    ThreadPriority got{};
    int policy = -1;
    sched_param param{};
    int niceBefore = 0;
    int niceAfter = 0;
    std::thread worker([&] {
        // On Linux the nice value belongs to a thread, so getpriority is given the kernel thread
        // id, not the process id.
        const auto tid = static_cast<id_t>(syscall(SYS_gettid));
        niceBefore = getpriority(PRIO_PROCESS, tid);
        got = RaiseToTimeCritical();
        pthread_getschedparam(pthread_self(), &policy, &param);
        niceAfter = getpriority(PRIO_PROCESS, tid);
    });
    worker.join();
    switch (got) {
        case ThreadPriority::kRealtime:
            EXPECT_EQ(policy, SCHED_FIFO);
            EXPECT_EQ(param.sched_priority, sched_get_priority_max(SCHED_FIFO));
            break;
        case ThreadPriority::kNice:
            EXPECT_EQ(policy, SCHED_OTHER);
            // A lower nice value means a higher priority, so going from 0 to -5, say, is a raise.
            EXPECT_LT(niceAfter, niceBefore);
            break;
        case ThreadPriority::kUnchanged:
            EXPECT_EQ(policy, SCHED_OTHER);
            EXPECT_EQ(niceAfter, niceBefore);
            break;
    }
}

// The raise applies to the calling thread only, never to the whole process.
TEST(ThreadPriority, OtherThreadsKeepTheirScheduling) {
    int policyBefore = -1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policyBefore, &param);
    std::thread([] { RaiseToTimeCritical(); }).join();
    int policyAfter = -1;
    pthread_getschedparam(pthread_self(), &policyAfter, &param);
    EXPECT_EQ(policyAfter, policyBefore);
}

}  // namespace
}  // namespace platform
