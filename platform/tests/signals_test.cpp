/*
 * Checks that installStopSignalHandlers turns SIGINT, SIGTERM and SIGHUP into a set flag instead
 * of ending the process. Also checks that ignoreBrokenPipe makes a write to a closed socket fail
 * with EPIPE.
 */
#include "platform/signals.h"

#include <gtest/gtest.h>

#include <csignal>

#include <sys/socket.h>
#include <unistd.h>

namespace skyfold {
namespace {

TEST(SignalsTest, EachStopSignalSetsTheFlagAndTheProcessGoesOn) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        std::atomic<bool> flag{false};
        // Each signal gets a fresh flag and a fresh install, so one signal's result cannot carry
        // over to the next.
        ASSERT_TRUE(installStopSignalHandlers(flag));
        ASSERT_EQ(::raise(sig), 0);
        EXPECT_TRUE(flag.load()) << strsignal(sig);
        // A repeated signal changes nothing and still does not end the process.
        ASSERT_EQ(::raise(sig), 0);
        EXPECT_TRUE(flag.load()) << strsignal(sig);
    }
}

TEST(SignalsTest, WritingToAClosedSocketFailsInsteadOfKilling) {
    ASSERT_TRUE(ignoreBrokenPipe());
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    errno = 0;
    EXPECT_EQ(::write(fds[0], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[0]);
}

}  // namespace
}  // namespace skyfold
