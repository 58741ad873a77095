/*
 * Counts rounds per thread, from zero; one thread's BeginRequestRound leaves other threads' counts
 * unchanged.
 */
#include "platform/request_round.h"

namespace platform {

namespace {
thread_local std::uint64_t round = 0;
}  // namespace

void BeginRequestRound() noexcept {
    ++round;
}

std::uint64_t RequestRound() noexcept {
    return round;
}

}  // namespace platform
