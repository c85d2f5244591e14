// The main of every test program: the libraries the connectors use are set up as the service
// itself sets them up, once and before any test.
#include <gtest/gtest.h>

#include "service/init/libraries.h"

int main(int argc, char** argv) {
    static const service::Libraries libraries;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
