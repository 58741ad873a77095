// Objects handed from one thread to another through a library whose locking
// ThreadSanitizer cannot see (GLib's queues lock with futexes of their own):
// the sender calls HandOver before it lets go, the receiver TakeOver once it
// holds the object, and the race detector learns that everything the sender
// did happened before what the receiver does. Outside that build both are
// nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace platform {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kRaceDetector = true;
inline void HandOver(void* object) {
    __tsan_release(object);
}
inline void TakeOver(void* object) {
    __tsan_acquire(object);
}
#else
inline constexpr bool kRaceDetector = false;
inline void HandOver(void*) {}
inline void TakeOver(void*) {}
#endif

}  // namespace platform
