// The main of every test program. Built with QAVTOR_TEST_LIBRARIES, it sets the libraries the
// connectors use up as the service itself does, once and before any test; without it, it is a
// plain test main for the code that needs no library set up.
#include <gtest/gtest.h>

#ifdef QAVTOR_TEST_LIBRARIES
#include "service/init/libraries.h"
#endif

int main(int argc, char** argv) {
#ifdef QAVTOR_TEST_LIBRARIES
    static const service::Libraries libraries;
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
