// bench_rollbook: the classroom store against its anchors, in one run.
//
// Roster operations are timed against the same statements run directly
// through libmariadbd; the statistics queries on a synthetic school (50
// classes of 40, 1,000,000 results, 400,000 attendance entries) against the
// same schema, data and queries in SQLite. Each pair runs interleaved in one
// loop; the table at the end gives the store's time as a multiple of its
// anchor's. The query plans of the statistics follow.
#include <cstring>

#include "ratio_report.h"
#include "school.h"

int main(int argc, char** argv) {
    using rollbookbench::Ratio;
    const std::vector<Ratio> ratios = {
        {"AddStudent vs direct libmariadbd", "BM_AddStudent", 1.10},
        {"QueryTeacherById vs direct libmariadbd", "BM_QueryTeacherById", 1.10},
        {"GetStudentsInfo (class of 40) vs direct libmariadbd", "BM_GetStudentsInfo40", 1.10},
        {"QueryTeacherById, called off the main thread", "BM_QueryTeacherById_OffMainThread", 1.10},
        {"GetStudentsInfo (40), called off the main thread", "BM_GetStudentsInfo40_OffMainThread",
         1.10},
        {"QueryPersonalTestResultInfo (1 month) vs SQLite", "BM_QueryPersonalTestResultInfo", 1.0},
        {"QueryPersonalTestResultDetailInfo vs SQLite", "BM_QueryPersonalTestResultDetailInfo",
         1.0},
        {"QueryClassTestResultInfo (1 month) vs SQLite", "BM_QueryClassTestResultInfo", 1.0},
        {"QueryClassTestResultDetailInfo vs SQLite", "BM_QueryClassTestResultDetailInfo", 1.0},
        {"QueryTestResultByTestId vs SQLite", "BM_QueryTestResultByTestId", 1.0},
        {"QueryClassAttendanceInfo (1 month) vs SQLite", "BM_QueryClassAttendanceInfo", 1.0},
        {"QueryClassAttendanceDetailInfo vs SQLite", "BM_QueryClassAttendanceDetailInfo", 1.0},
        {"40 x SaveTestResultInfo vs direct libmariadbd", "BM_SaveClassAnswers40", 1.10},
    };
    // The plans only when the statistics ran (the school is loaded by them).
    // Looked at first: the benchmark library takes its flags out of argv.
    bool statistics = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--benchmark_filter=", 19) == 0) {
            statistics = std::strstr(argv[i], "Query") != nullptr &&
                         std::strstr(argv[i], "Teacher") == nullptr;
        }
    }
    int status = rollbookbench::RunWithRatios(argc, argv, ratios);
    if (status == 0 && statistics) {
        rollbookbench::ReportPlans();
    }
    return status;
}
