// The download tests that run over the LAN transports need the standard
// ports at 127.0.0.2, so the whole program runs in a network of its own.
#include <gtest/gtest.h>

#include "private_network.h"
#include "sim_session.h"

int main(int argc, char **argv)
{
    romfeed_test::NetworkProblem() = testsupport::EnterPrivateNetwork();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
