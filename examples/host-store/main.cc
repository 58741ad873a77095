// How a host uses the classroom store, end to end.
//
//   rollbook-initdb --home /opt/classroom     (once, at installation)
//   cd /opt/classroom && host_store           (the host runs from its folder)
#include <cstdio>
#include <cstring>
#include <list>

#include <rollbook/Rollbook.h>

// Opens the store, adds a class and three students, makes that class the current one, then reads
// the students back and prints them. The steps depend on their order: the key that AddClass leaves
// in cls ties the students, the current-class call and the query together. The exit status is 0
// only if exactly three students come back.
int main() {
    Rollbook* store = Rollbook::GetInstance();
    if (store->Init() != 200) {
        char* why = nullptr;
        store->GetErrInfo(why);
        std::fprintf(stderr, "cannot open the store: %s (%u)\n", why, store->GetErrCode());
        return 1;
    }

    st_ClassInfo cls{};
    std::strcpy(cls.class_name, "Class 1, grade 7");
    cls.grade_id = 7;
    std::strcpy(cls.enrollment_date, "2024-09-01");
    if (store->AddClass(cls) != 200) {  // cls.class_id now holds the new key
        return 1;
    }

    const char* names[] = {"Li Lei", "Han Meimei", "Jim Green"};
    for (int i = 0; i < 3; ++i) {
        st_StudentInfo student{};
        std::strcpy(student.student_name, names[i]);
        // The key is copied as a fixed block of bytes, so this works only after AddClass has
        // filled it in.
        std::memcpy(student.class_id, cls.class_id, sizeof student.class_id);
        // With i from 0 to 2 this gives K001, K002 and K003, in seats 1-1, 1-2 and 1-3.
        std::snprintf(student.device_id, sizeof student.device_id, "K%03d", i + 1);
        student.row_num = 1;
        student.col_num = i + 1;
        if (store->AddStudent(student) != 200) {
            return 1;
        }
    }
    store->AddCurrentClass(cls.class_id);

    std::list<st_StudentInfo> students;
    if (store->GetStudentsInfo(students, cls.class_id) != 200) {
        return 1;
    }
    std::printf("%s: %zu students\n", cls.class_name, students.size());
    for (const st_StudentInfo& s : students) {
        std::printf("  %-12s keypad %s, seat %d-%d\n", s.student_name, s.device_id, s.row_num,
                    s.col_num);
    }
    store->Close();
    return students.size() == 3 ? 0 : 1;
}
