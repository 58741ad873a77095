// The store's overhead on roster operations: each store call against the
// same statement run directly through libmariadbd, with the same escaping,
// key generation and row mapping done by hand.
#include <benchmark/benchmark.h>

#include <cstring>
#include <list>
#include <string>
#include <thread>

#include "bench_env.h"
#include "paired.h"
#include "toolbelt/Toolbelt.h"

namespace rollbookbench {
namespace {

// Marks the 40 rows made by TheRoster. BM_AddStudent files its rows under another class, because
// BM_GetStudentsInfo40 fails unless this one has exactly 40 students.
constexpr char kClass[] = "bench-class-40";

// Zeroes the whole field before copying, so the result is terminated and carries no bytes of an
// earlier value. A value of N bytes or more is cut to N - 1: "abcdef" in a char[4] becomes "abc".
template <std::size_t N>
void Put(char (&field)[N], const std::string& value) {
    std::memset(field, 0, N);
    std::memcpy(field, value.data(), value.size() < N ? value.size() : N - 1);
}

// Everything is derived from i, so repeated calls give equal students. The apostrophe in the name
// gives the escaping real work. Seats fill rows of eight: student 39 gets row 4, column 7.
st_StudentInfo SampleStudent(int i) {
    st_StudentInfo s{};
    Put(s.student_number, "2024" + std::to_string(i));
    Put(s.student_name, "Student O'Neil " + std::to_string(i));
    s.sex = i % 2;
    Put(s.class_id, kClass);
    Put(s.group_id, "group " + std::to_string(i % 5));
    Put(s.contactor, "Parent " + std::to_string(i));
    Put(s.contactor_mobile, "1380013800" + std::to_string(i % 10));
    Put(s.device_id, "K" + std::to_string(i));
    Put(s.id_number, "11010120080101" + std::to_string(1000 + i));
    s.photo_url = "photos/student" + std::to_string(i) + ".jpg";
    s.remark = "sits by the window";
    s.row_num = i / 8;
    s.col_num = i % 8;
    return s;
}

// A class of 40 students and one teacher, made once.
struct Roster {
    // TheRoster copies sizeof this array out of teacher_id, terminator included, so it must not be
    // longer than that field.
    char teacherId[21] = {};
};

// The static makes the inserts happen once, on the first call, even if that call comes from
// another thread. Benchmarks call this before Paired so that the inserts stay out of the timed
// loop.
const Roster& TheRoster() {
    static Roster roster = [] {
        Roster r;
        Rollbook* store = Store();
        for (int i = 0; i < 40; ++i) {
            st_StudentInfo s = SampleStudent(i);
            store->AddStudent(s);
        }
        st_TeacherInfo t{};
        Put(t.teacher_name, "Zhang Wei");
        t.sex = 1;
        t.photo_url = "photos/zhang.jpg";
        t.remark = "head teacher";
        store->AddTeacher(t);
        // Nothing here sets teacher_id beforehand, so the key is taken from t only after
        // AddTeacher has run.
        std::memcpy(r.teacherId, t.teacher_id, sizeof r.teacherId);
        return r;
    }();
    return roster;
}

// Stops at the first zero byte, which suits the fixed char fields; the overload below takes its
// length from the string instead.
std::string Quote(const char* text) {
    return DirectQuote(text, std::strlen(text));
}
std::string Quote(const std::string& text) {
    return DirectQuote(text.data(), text.size());
}

// Unlike Put, this never shortens: a null column, or a value that leaves no room for the
// terminator, leaves the field as it was. Callers therefore start from a zeroed struct, where such
// a field reads as empty.
template <std::size_t N>
void Map(char (&field)[N], char* value, unsigned long length) {
    if (value != nullptr && length < N) {
        std::memcpy(field, value, length);
        field[length] = '\0';
    }
}

// One store call and its direct counterpart; each returns false on failure.
bool StoreAddStudent(st_StudentInfo& s) {
    return Store()->AddStudent(s) == 200;
}

// Text goes through Quote, while the integers are written as they are. The key is generated anew
// on each call, so the same student can be inserted again and again in the timed loop.
bool DirectAddStudent(MYSQL* m, const st_StudentInfo& s) {
    char id[21] = {};
    GetGUID(id);
    std::string sql =
        "INSERT INTO STUDENTS (student_id, student_number, student_name, sex, class_id, "
        "group_id, contactor, contactor_mobile, device_id, id_number, photo_url, row_num, "
        "col_num, remark) VALUES (" +
        Quote(id) + ", " + Quote(s.student_number) + ", " + Quote(s.student_name) + ", " +
        std::to_string(s.sex) + ", " + Quote(s.class_id) + ", " + Quote(s.group_id) + ", " +
        Quote(s.contactor) + ", " + Quote(s.contactor_mobile) + ", " + Quote(s.device_id) + ", " +
        Quote(s.id_number) + ", " + Quote(s.photo_url) + ", " + std::to_string(s.row_num) + ", " +
        std::to_string(s.col_num) + ", " + Quote(s.remark) + ")";
    if (mysql_real_query(m, sql.data(), sql.size()) != 0 || mysql_affected_rows(m) == 0) {
        return false;
    }
    // The commit is inside the timed call, so its cost counts towards the anchor.
    mysql_commit(m);
    return true;
}

// Returns true only when a row was found; otherwise t keeps its old contents. Columns are read by
// position, so the indexes below must follow the order of the SELECT list.
bool DirectQueryTeacher(MYSQL* m, const char* key, st_TeacherInfo& t) {
    std::string sql =
        "SELECT teacher_id, teacher_name, sex, photo_url, remark FROM TEACHERS WHERE "
        "teacher_id = " +
        Quote(key);
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
        return false;
    }
    MYSQL_RES* result = mysql_store_result(m);
    if (result == nullptr) {
        return false;
    }
    MYSQL_ROW row = mysql_fetch_row(result);
    if (row != nullptr) {
        unsigned long* lengths = mysql_fetch_lengths(result);
        t = st_TeacherInfo{};
        Map(t.teacher_id, row[0], lengths[0]);
        Map(t.teacher_name, row[1], lengths[1]);
        t.sex = std::atoi(row[2]);
        t.photo_url.assign(row[3], lengths[3]);
        t.remark.assign(row[4], lengths[4]);
    }
    // The row points into the result, so this may come only after the values have been copied into
    // t.
    mysql_free_result(result);
    return row != nullptr;
}

// An empty class is a success with an empty list; the caller checks the count. As above, the
// indexes follow the SELECT list.
bool DirectStudentsOfClass(MYSQL* m, const char* classId, std::list<st_StudentInfo>& students) {
    std::string sql =
        "SELECT student_id, student_number, student_name, sex, class_id, group_id, "
        "contactor, contactor_mobile, device_id, id_number, photo_url, row_num, col_num, "
        "remark FROM STUDENTS WHERE class_id = " +
        Quote(classId);
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
        return false;
    }
    MYSQL_RES* result = mysql_store_result(m);
    if (result == nullptr) {
        return false;
    }
    // The benchmark passes the same list on each iteration. Without this the second call would end
    // with 80 students and fail the check for 40.
    students.clear();
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
        unsigned long* len = mysql_fetch_lengths(result);
        // A fresh zeroed struct per row keeps a field that Map skips from showing the previous
        // student's value.
        st_StudentInfo s{};
        Map(s.student_id, row[0], len[0]);
        Map(s.student_number, row[1], len[1]);
        Map(s.student_name, row[2], len[2]);
        s.sex = std::atoi(row[3]);
        Map(s.class_id, row[4], len[4]);
        Map(s.group_id, row[5], len[5]);
        Map(s.contactor, row[6], len[6]);
        Map(s.contactor_mobile, row[7], len[7]);
        Map(s.device_id, row[8], len[8]);
        Map(s.id_number, row[9], len[9]);
        s.photo_url.assign(row[10], len[10]);
        s.row_num = std::atoi(row[11]);
        s.col_num = std::atoi(row[12]);
        s.remark.assign(row[13], len[13]);
        students.push_back(s);
    }
    mysql_free_result(result);
    return true;
}

// The store call against its direct counterpart, interleaved so that both
// meet the same disk and the same neighbours, the order alternating.
void BM_AddStudent(benchmark::State& state) {
    // Opening the connection here also starts the store, so neither is timed.
    MYSQL* m = Direct();
    st_StudentInfo s = SampleStudent(7);
    // Keeps the added rows out of the class of 40, whose size another benchmark checks.
    Put(s.class_id, "bench-add");
    Paired(
        state, [&] { return StoreAddStudent(s); }, [&] { return DirectAddStudent(m, s); });
}

void BM_QueryTeacherById(benchmark::State& state) {
    MYSQL* m = Direct();
    const char* key = TheRoster().teacherId;
    st_TeacherInfo viaStore{}, direct{};
    // The key is set once for the whole loop, so each call relies on teacher_id still holding it
    // after the call before.
    std::memcpy(viaStore.teacher_id, key, sizeof viaStore.teacher_id);
    Paired(
        state, [&] { return Store()->QueryTeacherById(viaStore) == 200; },
        [&] { return DirectQueryTeacher(m, key, direct); });
}

void BM_GetStudentsInfo40(benchmark::State& state) {
    MYSQL* m = Direct();
    // Called only for its effect: the class must exist before the loop starts.
    TheRoster();
    std::list<st_StudentInfo> viaStore, direct;
    // The count is part of success on both sides, so a short or doubled list stops the benchmark
    // with an error instead of yielding a time.
    Paired(
        state,
        [&] { return Store()->GetStudentsInfo(viaStore, kClass) == 200 && viaStore.size() == 40; },
        [&] { return DirectStudentsOfClass(m, kClass, direct) && direct.size() == 40; });
}

// The same pairs called from a thread that is not the process's main thread:
// there libmariadbd needs no /proc/self/maps walk per statement, and the
// store's hand-over to its server thread is what it adds.
template <void (*Benchmark)(benchmark::State&)>
void OffMainThread(benchmark::State& state) {
    std::thread caller([&state] {
        // The client library keeps per-thread state: it is set up before the first call on this
        // thread and released after the last one.
        mysql_thread_init();
        Benchmark(state);
        mysql_thread_end();
    });
    // The thread holds state by reference, so it must finish before this function returns.
    caller.join();
}

// The ratio table looks results up by registered name, hence a plain function with its own name
// around the template.
void BM_QueryTeacherById_OffMainThread(benchmark::State& state) {
    OffMainThread<BM_QueryTeacherById>(state);
}
void BM_GetStudentsInfo40_OffMainThread(benchmark::State& state) {
    OffMainThread<BM_GetStudentsInfo40>(state);
}

// These names must match the strings in main.cc; a benchmark the table cannot find is printed as
// "(not run)".
BENCHMARK(BM_AddStudent)->MinTime(3.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryTeacherById)->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetStudentsInfo40)->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryTeacherById_OffMainThread)->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetStudentsInfo40_OffMainThread)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace rollbookbench
