// Runs an operation with its Nth write failing, for N = 1, 2, ... until a run
// in which no fault fired (as failing-malloc tests do), with a full disk and
// with an I/O error, once and from then on. The writes counted are those that
// go through platform::WriteAll and its siblings, in every library of the
// process.
#pragma once

#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include "platform/fd.h"

#ifdef TABULO_TEST_HOOKS
namespace testsupport {

struct WriteFault {
    int error;
    bool persistent;
};
inline constexpr WriteFault kWriteFaults[] = {
    {ENOSPC, false}, {ENOSPC, true}, {EIO, false}, {EIO, true}};

// Runs `op(n)` with the nth write failing; `check(n, ok)` looks at the state
// after each run, with faults cleared. Returns the number of runs in which a
// fault fired.
inline int ForEachWriteFault(const WriteFault& fault, const std::function<bool(long)>& op,
                             const std::function<void(long, bool)>& check) {
    int faulted = 0;
    for (long n = 1; n < 1000; ++n) {
        platform::testing::FailNthWrite(n, fault.error, fault.persistent);
        bool ok = op(n);
        bool fired = platform::testing::WriteFaultFired();
        platform::testing::ClearWriteFaults();
        check(n, ok);
        if (!fired) {
            EXPECT_TRUE(ok) << "no fault fired, yet the operation failed at n=" << n;
            return faulted;
        }
        ++faulted;
    }
    ADD_FAILURE() << "faults kept firing";
    return faulted;
}

}  // namespace testsupport
#endif  // TABULO_TEST_HOOKS
