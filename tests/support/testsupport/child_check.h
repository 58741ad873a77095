// Checks that must run in a fresh child process (for example before a
// process-wide server has started): EXPECT_IN_CHILD runs `body` in a child
// that exits 0 when every CHILD_CHECK in it held.
#pragma once

#include <cstdlib>
#include <iostream>

#include <gtest/gtest.h>

#define EXPECT_IN_CHILD(body) \
    EXPECT_EXIT(              \
        {                     \
            body;             \
            std::exit(0);     \
        },                    \
        ::testing::ExitedWithCode(0), "")

#define CHILD_CHECK(cond)                                     \
    do {                                                      \
        if (!(cond)) {                                        \
            std::cerr << "check failed: " #cond << std::endl; \
            std::exit(1);                                     \
        }                                                     \
    } while (0)
