// An emulated lesson for keypad-monitor --emulate: keypads and a teacher on
// the emulated receiver. For each question the students answer after a
// moment (a few change their minds), and with exams on every keypad hands in
// an exam record within the first seconds; once the class has answered, the
// teacher's keypad sends a key that moves the class to the next question.
#pragma once

#include <keylink/EmulatedReceiver.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace monitor {

class EmulatedClass {
  public:
    struct Plan {
        std::vector<uint32_t> keypads;  // their ids
        bool students = true;           // key sets
        bool exams = false;             // exam records
        int questions = 0;              // the teacher stops after this many; 0: never
        unsigned seed = 0;
    };
    // The teacher's keypad: its id word, and the key it sends for the next question.
    static constexpr uint32_t kTeacherIdWord = 0x80000001;
    static constexpr uint16_t kNextQuestionKey = 0x000C;

    // Starts the lesson on its own thread.
    EmulatedClass(keylink::EmulatedReceiver& rx, const Plan& plan);
    // Ends it (at once) and waits for the thread.
    ~EmulatedClass();
    EmulatedClass(const EmulatedClass&) = delete;
    EmulatedClass& operator=(const EmulatedClass&) = delete;

  private:
    void Run();
    bool SleepUntil(std::chrono::steady_clock::time_point t);

    keylink::EmulatedReceiver& rx_;
    const Plan plan_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace monitor
