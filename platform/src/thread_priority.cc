/*
 * Raises the calling thread to the top SCHED_FIFO priority or, if that is refused, to the lowest
 * nice value the system grants, and reports which took effect.
 */
#include "platform/thread_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

ThreadPriority RaiseToTimeCritical() noexcept {
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    if (param.sched_priority >= 0 &&
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) {
        return ThreadPriority::kRealtime;
    }
    // On Linux the nice value belongs to the thread (its kernel task id).
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    // A nice value of -1 is legitimate, so errno alone tells it from a failure.
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, tid);
    if (current == -1 && errno != 0) {
        return ThreadPriority::kUnchanged;
    }
    // Strongest first; stopping below current means the thread is never made weaker.
    for (int nice = -20; nice < current; ++nice) {
        if (setpriority(PRIO_PROCESS, tid, nice) == 0) {
            return ThreadPriority::kNice;
        }
    }
    return ThreadPriority::kUnchanged;
}

}  // namespace platform
