#include "platform/child_process.h"

#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace skyfold {
namespace {
using namespace std::chrono_literals;

TEST(ChildProcessTest, ResultsOfRunsThatEndInDifferentWays) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        int spawnError;
        bool timedOut;
        int exitCode;
        std::string output;
    };
    const Case cases[] = {
        {"output and success", {"sh", "-c", "printf 'a b\\n'; echo err >&2"}, 0, false, 0, "a b\n"},
        {"failure status", {"sh", "-c", "printf x; exit 7"}, 0, false, 7, "x"},
        {"killed by a signal", {"sh", "-c", "kill -9 $$"}, 0, false, -1, ""},
        {"no such program", {"skyfold-no-such-program"}, ENOENT, false, -1, ""},
        {"empty argument vector", {}, EINVAL, false, -1, ""},
        {"reads no input", {"sh", "-c", "cat; echo done"}, 0, false, 0, "done\n"},
    };
    for (const auto& c : cases) {
        const ProgramResult r = runProgram(c.argv, 20s);
        EXPECT_EQ(r.spawnError, c.spawnError) << c.name;
        EXPECT_EQ(r.timedOut, c.timedOut) << c.name;
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name;
        EXPECT_EQ(r.output, c.output) << c.name;
        EXPECT_EQ(r.succeeded(), c.spawnError == 0 && c.exitCode == 0) << c.name;
    }
}

TEST(ChildProcessTest, TimeOutKillsAHangingChild) {
    const auto start = std::chrono::steady_clock::now();
    const ProgramResult r = runProgram({"sh", "-c", "printf started; exec sleep 30"}, 300ms);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.succeeded());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The child inherits neither our descriptors (a mount's device, sockets), nor ignored or
// blocked signals, nor the application secret (an opener and the browser it starts never
// see it); the rest of the environment is passed on.
TEST(ChildProcessTest, ChildStartsClean) {
    // Deliberately without O_CLOEXEC, and high enough not to be reused by the listing itself.
    const int opened = ::open("/dev/null", O_RDONLY);
    const int leaked = ::dup2(opened, 100);
    ::close(opened);
    ASSERT_EQ(leaked, 100);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction oldPipe {};
    ::sigaction(SIGPIPE, &ignore, &oldPipe);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);

    ::setenv("SKYFOLD_APP_SECRET", "0123456789abcdef0123456789ab", 1);
    ::setenv("SKYFOLD_CHILD_TEST", "kept", 1);
    const ProgramResult env = runProgram({"env"}, 20s);
    ::unsetenv("SKYFOLD_APP_SECRET");
    ::unsetenv("SKYFOLD_CHILD_TEST");
    const ProgramResult fds = runProgram({"sh", "-c", "cd /proc/$$/fd && echo *"}, 20s);
    const ProgramResult sig = runProgram({"grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"}, 20s);

    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
    ::close(leaked);

    EXPECT_EQ(env.output.find("SKYFOLD_APP_SECRET"), std::string::npos) << env.output;
    EXPECT_NE(env.output.find("SKYFOLD_CHILD_TEST=kept\n"), std::string::npos) << env.output;
    // The listing shows the standard three and at most the descriptor that reads the folder.
    EXPECT_TRUE(fds.output == "0 1 2\n" || fds.output == "0 1 2 3\n") << fds.output;
    // Only the classic signals 1-31 count: the C library keeps 32 and 33 for itself.
    unsigned long long blocked = ~0ull, ignored = ~0ull;
    ASSERT_EQ(std::sscanf(sig.output.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2) << sig.output;
    EXPECT_EQ(blocked & 0x7fffffffu, 0u) << sig.output;
    EXPECT_EQ(ignored & 0x7fffffffu, 0u) << sig.output;
}

}  // namespace
}  // namespace skyfold
