/*
 * Plays a class on the emulated receiver from a thread of its own. For each question Run draws the
 * packets in advance, sorts them by time and queues each when it is due, then sends the teacher's
 * key. Its waits go through SleepUntil, which the destructor cuts short through stop_. The
 * receiver must outlive this object.
 */
#include "emulated_class.h"

#include <algorithm>
#include <random>
#include <vector>

namespace monitor {

namespace {

using Clock = std::chrono::steady_clock;
using keylink::EmulatedReceiver;

// Raw key codes of the keys valued 1 to 4.
constexpr uint8_t kRaw[] = {2, 9, 14, 3};

struct Event {
    double at;  // seconds into the question
    EmulatedReceiver::Packet packet;
};

}  // namespace

// thread_ is the last member declared, so the mutex, the condition variable and stop_ exist before
// Run uses them.
EmulatedClass::EmulatedClass(EmulatedReceiver& rx, const Plan& plan)
    : rx_(rx), plan_(plan), thread_([this] { Run(); }) {}

EmulatedClass::~EmulatedClass() {
    {
        // Without the lock, the flag could change between the waiting thread's check and its
        // sleep, and the wakeup would be lost.
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

// True when t is reached, at once if it has passed; false when the lesson is stopping.
bool EmulatedClass::SleepUntil(Clock::time_point t) {
    std::unique_lock lock(mu_);
    return !cv_.wait_until(lock, t, [this] { return stop_; });
}

void EmulatedClass::Run() {
    std::mt19937 rng(plan_.seed);
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    auto pick = [&](int right) {
        // The other 40% choose among all four keys, so the right one comes up in 0.6 + 0.4 / 4 =
        // 70% of picks.
        return coin(rng) < 0.6 ? right : std::uniform_int_distribution<int>(0, 3)(rng);
    };
    for (int question = 1; plan_.questions == 0 || question <= plan_.questions; ++question) {
        const int right = std::uniform_int_distribution<int>(0, 3)(rng);
        std::vector<Event> events;
        for (const uint32_t id : plan_.keypads) {
            if (plan_.students) {
                const double t = std::uniform_real_distribution<double>(0.2, 2.0)(rng);
                events.push_back({t, EmulatedReceiver::StudentPacket(id, {kRaw[pick(right)]})});
                if (coin(rng) < 0.15) {  // second thoughts
                    // At least 0.2 seconds later, so sorting keeps the changed answer after the
                    // first.
                    events.push_back({t + std::uniform_real_distribution<double>(0.2, 0.8)(rng),
                                      EmulatedReceiver::StudentPacket(id, {kRaw[pick(right)]})});
                }
            }
            if (plan_.exams) {
                // The keypad's answer sheet: one answer value (1 to 4) a byte.
                std::vector<uint8_t> sheet(56);
                for (auto& b : sheet) {
                    b = static_cast<uint8_t>(1 + pick(right));
                }
                const double t = std::uniform_real_distribution<double>(0.1, 1.5)(rng);
                events.push_back({t, EmulatedReceiver::ExamPacket(
                                         id, static_cast<uint8_t>(question), 56, sheet)});
            }
        }
        std::sort(events.begin(), events.end(),
                  [](const Event& a, const Event& b) { return a.at < b.at; });
        const auto start = Clock::now();
        auto at = [&](double seconds) {
            return start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(seconds));
        };
        for (const Event& e : events) {
            if (!SleepUntil(at(e.at))) {
                return;
            }
            rx_.QueuePacket(e.packet);
        }
        // The teacher's key follows one second after the last packet: at 2.8 + 1.0 = 3.8 seconds
        // at the latest, or at 1 second without packets.
        const double last = events.empty() ? 0 : events.back().at;
        if (!SleepUntil(at(last + 1.0))) {
            return;
        }
        rx_.QueuePacket(EmulatedReceiver::TeacherPacket(kTeacherIdWord, kNextQuestionKey));
    }
}

}  // namespace monitor
