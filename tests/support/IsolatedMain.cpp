// main() of every test binary: refuses to run anything unless the process is
// in a network namespace made for the test run with nothing but lo, so that a
// test started by hand in the machine's own namespace sends nothing.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/NetGuard.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::string why;
    if (!vesk_test::networkIsIsolated({}, &why)) {
        fprintf(stderr,
                "refusing to run: %s\n"
                "run the tests through scripts/test or scripts/isolated\n",
                why.c_str());
        return 1;
    }
    return RUN_ALL_TESTS();
}
