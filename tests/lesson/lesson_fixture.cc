// Fills a fresh store (made by rollbook-initdb) with one class for a lesson:
//   lesson_fixture HOME N [EXTRA]
// adds the class "Class 7A", a course "Science", and N students holding the
// keypads 1..N (device_id "1".."N"), named Student 01 ... Student N; with
// EXTRA, one more student "Without Keypad" whose device_id is empty. Prints
// "<class_id> <course_id>".
//   lesson_fixture HOME awkward
// adds records whose texts need quoting in CSV and escaping in a backup (a
// comma, quotes, a tab, a line break, a backslash, UTF-8) and a paper test
// whose answer table holds zero bytes; prints the teacher's remark.
//   lesson_fixture HOME refuse KEYPAD
// makes the store refuse (201) every new test result and attendance entry of
// the student holding KEYPAD, as a store that fails a save would.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rollbook/Rollbook.h"
#include "vault/EmbeddedDB.h"

namespace {

int Refuse(const char* keypad) {
    EmbeddedDB* db = EmbeddedDBFactory::GetInstance()->CreateObject(1);
    if (!db->Init() || !db->Connect()) {
        return 1;
    }
    for (const char* table : {"TEST_RESULTS", "ATTENDANCES"}) {
        const std::string sql = std::string("CREATE TRIGGER lesson_refuse_") + table +
                                " BEFORE INSERT ON " + table +
                                " FOR EACH ROW BEGIN IF NEW.student_id IN (SELECT student_id "
                                "FROM STUDENTS WHERE device_id = '" +
                                db->ConvertBinaryToString(keypad, std::strlen(keypad)) +
                                "') THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused "
                                "by the lesson test'; END IF; END";
        if (db->Execute(sql.c_str(), StatementKind::Other) != DB_SUCCESS) {
            char* why;
            db->GetErrorText(why);
            std::fprintf(stderr, "lesson_fixture: %s\n", why);
            return 1;
        }
    }
    return 0;
}

int Awkward(Rollbook* store) {
    st_ClassInfo cls{};
    std::strcpy(cls.class_name, "Zo\xc3\xab's \"best\", 8B");
    st_TeacherInfo teacher{};
    std::strcpy(teacher.teacher_name, "Ms. \xe7\x8e\x8b");
    teacher.remark = "line one\nline\ttwo, \"quoted\" \\ end";
    st_PaperTestAnswerScore paper{};
    std::strcpy(paper.test_name, "Quiz, part 1");
    paper.question_number = 2;
    paper.answer_score[0] = {1, "A\0B", 5};
    paper.answer_score[1] = {2, "it's", 0};
    st_Level level{};
    std::strcpy(level.level_name, "top");
    level.upper_bound = 100;
    if (store->AddClass(cls) != 200 || store->AddTeacher(teacher) != 200 ||
        store->AddPaperTest(paper) != 200 || store->AddLevel(level) != 200 ||
        store->AddCurrentClass(cls.class_id) != 200) {
        return 1;
    }
    std::printf("%s\n", teacher.remark.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || chdir(argv[1]) != 0) {
        std::fprintf(stderr, "usage: lesson_fixture HOME N [EXTRA]\n");
        return 2;
    }
    Rollbook* store = Rollbook::GetInstance();
    if (store->Init() != 200) {
        char* why;
        store->GetErrInfo(why);
        std::fprintf(stderr, "lesson_fixture: %s\n", why);
        return 1;
    }
    if (std::strcmp(argv[2], "awkward") == 0) {
        return Awkward(store);
    }
    if (std::strcmp(argv[2], "refuse") == 0 && argc == 4) {
        return Refuse(argv[3]);
    }
    st_ClassInfo cls{};
    std::strcpy(cls.class_name, "Class 7A");
    cls.grade_id = 7;
    st_CourseInfo course{};
    std::strcpy(course.course_name, "Science");
    if (store->AddClass(cls) != 200 || store->AddCourse(course) != 200) {
        return 1;
    }
    const int n = std::atoi(argv[2]);
    for (int i = 1; i <= n + (argc > 3 ? 1 : 0); ++i) {
        st_StudentInfo s{};
        std::strcpy(s.class_id, cls.class_id);
        if (i <= n) {
            std::snprintf(s.student_name, sizeof s.student_name, "Student %02d", i);
            std::snprintf(s.device_id, sizeof s.device_id, "%d", i);
        } else {
            std::strcpy(s.student_name, "Without Keypad");
        }
        std::snprintf(s.student_number, sizeof s.student_number, "S%03d", i);
        if (store->AddStudent(s) != 200) {
            return 1;
        }
    }
    std::printf("%s %s\n", cls.class_id, course.course_id);
    store->Close();
    return 0;
}
