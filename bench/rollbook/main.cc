// bench_rollbook: the classroom store against its anchors, in one run.
#include "ratio_report.h"

int main(int argc, char** argv) {
    return rollbookbench::RunWithRatios(
        argc, argv,
        {
            {"AddStudent vs direct libmariadbd", "BM_AddStudent", 1.10},
            {"QueryTeacherById vs direct libmariadbd", "BM_QueryTeacherById", 1.10},
            {"GetStudentsInfo (class of 40) vs direct libmariadbd", "BM_GetStudentsInfo40", 1.10},
        });
}
