// Test main: every suite starts with an environment (capturing loggers, verbosity ERROR),
// as the program would have it. Tests that need another one install a ScopedEnvironment.
#include <gtest/gtest.h>

#include "support/test_support.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    pwr::test::ScopedEnvironment environment;
    return RUN_ALL_TESTS();
}
