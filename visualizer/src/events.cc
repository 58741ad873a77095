/*
 * Queues graph events under one mutex and, when an owner window is set, posts it a message for
 * each, on which it can Pop. Lost and Back switch a flag, so repeats queue nothing.
 */
#include "events.h"

#include "visualizer/CameraData.h"

namespace visualizer {

// Events queued earlier get no new message; a new owner finds them only by calling Pop.
void EventQueue::SetOwner(platform::MessageWindow* owner) {
    std::lock_guard lock(mutex_);
    owner_ = owner;
}

void EventQueue::Post(long code, long param1, long param2) {
    std::unique_lock lock(mutex_);
    PostLocked(lock, {code, param1, param2});
}

void EventQueue::PostLocked(std::unique_lock<std::mutex>& lock, GraphEvent event) {
    events_.push_back(event);
    platform::MessageWindow* owner = owner_;
    // Posted under the lock: the message for an event is never posted after
    // the owner was changed to another window.
    if (owner != nullptr) {
        owner->Post(kWM_GRAPHNOTIFY, 0, 0);
    }
    (void)lock;
}

bool EventQueue::Pop(GraphEvent* event) {
    std::lock_guard lock(mutex_);
    if (events_.empty()) {
        return false;
    }
    *event = events_.front();
    events_.pop_front();
    return true;
}

// Flag and event change under one lock: Lost, Lost, Back, Back queues just two events, param2 0
// then 1.
bool EventQueue::Lost() {
    std::unique_lock lock(mutex_);
    if (lost_) {
        return false;
    }
    lost_ = true;
    PostLocked(lock, {kEC_DEVICE_LOST, 0, 0});
    return true;
}

bool EventQueue::Back() {
    std::unique_lock lock(mutex_);
    if (!lost_) {
        return false;
    }
    lost_ = false;
    PostLocked(lock, {kEC_DEVICE_LOST, 0, 1});
    return true;
}

bool EventQueue::IsLost() const {
    std::lock_guard lock(mutex_);
    return lost_;
}

void EventQueue::Forget() {
    std::lock_guard lock(mutex_);
    lost_ = false;
}

}  // namespace visualizer
