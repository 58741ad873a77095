// The class of a lesson, from the classroom store: its students matched to
// their keypads (a student's device_id is the keypad's id), and the lesson
// saved back through the store's operations: each closed question a test,
// each student's final answer a test result, each answering student an
// attendance entry.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace monitor {

struct Student {
    std::string id;    // student_id
    std::string name;  // student_name
    int keypad = 0;    // 0: no keypad (device_id empty or not a keypad id)
};

// The class as the monitor counts it.
struct Roster {
    std::string classId, className;
    std::string courseId, courseName;   // empty: no course given
    std::vector<Student> students;      // by name
    std::map<int, size_t> byKeypad;     // keypad -> index in students
    std::vector<std::string> warnings;  // students whose keypad cannot be matched

    const Student* ByKeypad(int keypad) const {
        auto it = byKeypad.find(keypad);
        return it == byKeypad.end() ? nullptr : &students[it->second];
    }
};

// The store of an installation folder, opened by this process.
class ClassStore {
  public:
    // Opens the store under `home` (the process's current folder becomes
    // `home`), reads the class and its students, and the course when
    // `courseId` is not empty. False with `error` otherwise.
    bool Open(const std::string& home, const std::string& classId, const std::string& courseId,
              Roster& roster, std::string& error);

    // One closed question as a test; its new test_id in `testId`.
    bool SaveTest(const Roster& roster, const std::string& content, const std::string& correct,
                  int options, std::string& testId, std::string& error);
    // A student's final answer to a test.
    bool SaveResult(const Roster& roster, const std::string& testId, const std::string& studentId,
                    const std::string& keys, double seconds, const std::string& correct,
                    std::string& error);
    // A student's presence at the lesson (status 1), first seen at `time` (HH:MM:SS).
    bool SaveAttendance(const Roster& roster, const std::string& studentId, const std::string& time,
                        std::string& error);

    ~ClassStore();

  private:
    std::string Why(int code);
    bool open_ = false;
};

// Today's date, YYYY-MM-DD, local time.
std::string Today();

}  // namespace monitor
