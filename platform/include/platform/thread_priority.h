// Thread priorities: the Linux stand-in for the time-critical priority of a
// worker thread.
#pragma once

#include "platform/platform_export.h"

namespace platform {

// What RaiseToTimeCritical obtained for the calling thread.
enum class ThreadPriority {
    kRealtime,   // SCHED_FIFO at its highest priority
    kNice,       // the lowest nice value the process may set (RLIMIT_NICE, CAP_SYS_NICE)
    kUnchanged,  // the thread could not be raised at all
};

// Raises the calling thread to the highest priority the process may use:
// SCHED_FIFO at its maximum when the process is allowed real-time
// scheduling, otherwise the best nice value it may set. Never fails: on a
// system that allows neither, the thread keeps its priority.
//
// A real-time thread must block regularly (a read with a time-out, a short
// sleep); one that spins would take a whole CPU from everything else.
PLATFORM_EXPORT ThreadPriority RaiseToTimeCritical() noexcept;

}  // namespace platform
