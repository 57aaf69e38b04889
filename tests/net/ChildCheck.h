// CHECK for the bodies that run on a simulated device (a forked child, where
// gtest's assertions do not reach the parent): a failed condition is logged
// and its code becomes the child's exit status.
#pragma once

#include <cstdio>

#define CHECK(cond, code)                                            \
    do {                                                             \
        if (!(cond)) {                                               \
            fprintf(stderr, "check failed (%d): %s\n", code, #cond); \
            return code;                                             \
        }                                                            \
    } while (0)
