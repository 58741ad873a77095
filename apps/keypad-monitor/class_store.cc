/*
 * Reads a class from the Rollbook store into a Roster and writes a lesson's results back. Open
 * comes first: it enters the store's folder, starts the store and fills the roster from which the
 * save methods take their class and course. SaveTest runs before SaveResult, which needs the
 * test_id it returns. The store is one shared instance that answers 200 on success; any other code
 * becomes an error text and a false return.
 */
#include "class_store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>

#include "options.h"
#include "rollbook/Rollbook.h"

namespace monitor {

namespace {

// Copies `text` into a fixed field; false when it does not fit.
template <size_t N>
bool Put(char (&field)[N], const std::string& text) {
    // N includes the terminating zero, so a text of N characters is refused and the field stays as
    // it was.
    if (text.size() >= N) {
        return false;
    }
    std::memcpy(field, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

std::string Today() {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

std::string ClassStore::Why(int code) {
    char* text = nullptr;
    Rollbook::GetInstance()->GetErrInfo(text);
    return "the store answered " + std::to_string(code) +
           (text != nullptr && *text != '\0' ? std::string(": ") + text : std::string());
}

ClassStore::~ClassStore() {
    // Open sets open_ once Init succeeds, so the store is also closed when a later step of Open
    // failed.
    if (open_) {
        Rollbook::GetInstance()->Close();
    }
}

// A false return can leave roster partly filled, for example with the class name but no students.
// Once the folder is entered, the process's other relative paths resolve against home too, even if
// a later step fails.
bool ClassStore::Open(const std::string& home, const std::string& classId,
                      const std::string& courseId, Roster& roster, std::string& error) {
    // The store reads its option file relative to the current folder.
    if (chdir(home.c_str()) != 0) {
        error = "cannot enter the store's folder " + home + ": " + std::strerror(errno);
        return false;
    }
    Rollbook* store = Rollbook::GetInstance();
    if (int code = store->Init(); code != 200) {
        error = "cannot open the store under " + home + ": " + Why(code);
        return false;
    }
    open_ = true;
    st_ClassInfo cls{};
    // An id too long for the field cannot be in the store, so it is reported like one not found,
    // which the store answers with 202.
    if (!Put(cls.class_id, classId)) {
        error = "no class " + classId + " in the store (rollbook classes lists them)";
        return false;
    }
    if (int code = store->QueryClassById(cls); code != 200) {
        error = code == 202 ? "no class " + classId + " in the store (rollbook --home " + home +
                                  " classes lists them)"
                            : "reading class " + classId + ": " + Why(code);
        return false;
    }
    roster.classId = classId;
    roster.className = cls.class_name;
    if (!courseId.empty()) {
        st_CourseInfo course{};
        const int code = Put(course.course_id, courseId) ? store->QueryCourseById(course) : 202;
        if (code != 200) {
            error = code == 202 ? "no course " + courseId + " in the store"
                                : "reading course " + courseId + ": " + Why(code);
            return false;
        }
        roster.courseId = courseId;
        roster.courseName = course.course_name;
    }
    std::list<st_StudentInfo> students;
    if (int code = store->GetStudentsInfo(students, classId.c_str()); code != 200) {
        error = "reading the students of class " + classId + ": " + Why(code);
        return false;
    }
    for (const st_StudentInfo& s : students) {
        // A student without a usable keypad stays in the roster with keypad 0, so NotYet still
        // lists them.
        Student student{s.student_id, s.student_name, 0};
        const std::string device = s.device_id;
        if (auto id = cli::ParseInteger(device, 1, 65535)) {
            student.keypad = static_cast<int>(*id);
        } else {
            roster.warnings.push_back(
                student.name +
                (device.empty() ? " has no keypad (device_id empty)"
                                : " has device_id '" + device + "', not a keypad id (1 to 65535)"));
        }
        roster.students.push_back(student);
    }
    // Sorting must come before byKeypad is filled, since the map holds positions in this vector.
    // Students of the same name keep the store's order.
    std::stable_sort(roster.students.begin(), roster.students.end(),
                     [](const Student& a, const Student& b) { return a.name < b.name; });
    for (size_t i = 0; i < roster.students.size(); ++i) {
        const Student& s = roster.students[i];
        if (s.keypad == 0) {
            continue;
        }
        // emplace keeps an existing entry, so the first by name owns a shared keypad: if Ann and
        // Ben both hold 12, its answers count for Ann and Ben gets the warning.
        auto [it, added] = roster.byKeypad.emplace(s.keypad, i);
        if (!added) {
            roster.warnings.push_back(s.name + " holds keypad " + std::to_string(s.keypad) +
                                      " as " + roster.students[it->second].name +
                                      " does: its answers count for " +
                                      roster.students[it->second].name);
        }
    }
    return true;
}

bool ClassStore::SaveTest(const Roster& roster, const std::string& content,
                          const std::string& correct, int options, std::string& testId,
                          std::string& error) {
    st_Test test{};
    test.used_times = 1;
    test.content = content;
    test.option_count = options;
    // A test without a correct answer carries no points, which agrees with SaveResult scoring 0 in
    // that case.
    test.score = correct.empty() ? 0.0f : 1.0f;
    Put(test.model_answer, correct);  // checked to fit when the answers were read
    // Cut to fit, because Put writes nothing when a name is too long.
    Put(test.course_name, roster.courseName.substr(0, sizeof test.course_name - 1));
    if (int code = Rollbook::GetInstance()->AddTest(test); code != 200) {
        error = "saving the test failed: " + Why(code);
        return false;
    }
    testId = test.test_id;
    return true;
}

bool ClassStore::SaveResult(const Roster& roster, const std::string& testId,
                            const std::string& studentId, const std::string& keys, double seconds,
                            const std::string& correct, std::string& error) {
    st_TestResult r{};
    Put(r.test_id, testId);
    Put(r.class_id, roster.classId);
    Put(r.course_id, roster.courseId);
    Put(r.student_id, studentId);
    if (!Put(r.student_answer, keys)) {
        error = "the answer '" + keys + "' is longer than the store keeps (16 characters)";
        return false;
    }
    // Rounded to whole seconds, so 12.6 becomes "13". The cap limits the text to eight digits and
    // keeps the cast to int in range.
    std::snprintf(r.using_time, sizeof r.using_time, "%d",
                  static_cast<int>(std::min(std::lround(seconds), 99999999L)));
    Put(r.test_date, Today());
    // Whole strings are compared, so the order of keys counts: "13" is wrong when "31" is correct.
    // Without a correct answer no result is right.
    const bool right = !correct.empty() && keys == correct;
    r.score = right ? 1 : 0;
    r.result = right ? 1 : 0;
    if (int code = Rollbook::GetInstance()->SaveTestResultInfo(r); code != 200) {
        error = "saving the result failed: " + Why(code);
        return false;
    }
    return true;
}

bool ClassStore::SaveAttendance(const Roster& roster, const std::string& studentId,
                                const std::string& time, std::string& error) {
    st_Attendances a{};
    Put(a.student_id, studentId);
    Put(a.class_id, roster.classId);
    Put(a.course_id, roster.courseId);
    // The date is that of this call, while the time is the caller's.
    Put(a.attending_date, Today());
    Put(a.attending_time, time);
    a.status = 1;
    if (int code = Rollbook::GetInstance()->SaveAttendanceInfo(a); code != 200) {
        error = "saving the attendance failed: " + Why(code);
        return false;
    }
    return true;
}

}  // namespace monitor
