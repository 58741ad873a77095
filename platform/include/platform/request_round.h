// Request rounds: how a cache that must see every change "by the next
// request" can skip looking for changes on most requests.
//
// A server thread that takes requests in rounds (it receives what its
// clients have sent, then handles all of it) begins a round after receiving
// and before handling. Every request of a round was received before the round
// began, so a change made before any of them was sent is seen by a check made
// anywhere in the round: a cache that found nothing changed at its first use
// in a round may serve the rest of the round from what it holds on that
// thread, without its lock and without a system call.
//
// A thread that never begins a round (every other host, a worker pool) has
// round 0: caches then check on every use, as they must.
#pragma once

#include <cstdint>

#include "platform/platform_export.h"

namespace platform {

// Starts a new round on the calling thread.
PLATFORM_EXPORT void BeginRequestRound() noexcept;

// The calling thread's current round; 0 when it has never begun one.
PLATFORM_EXPORT std::uint64_t RequestRound() noexcept;

}  // namespace platform
