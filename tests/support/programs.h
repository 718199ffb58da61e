// The "user programs" of the tests that act on a mount (ls, cat, cp, rm): they run as other
// processes, since requests of the client's own process raise no callbacks.
//
// run() and start()/wait() may be used from several threads. start() throws
// std::runtime_error when the program cannot be started; wait() reads both streams to their
// end before reaping the process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace skyfold::testsupport {

// Why a FUSE file system cannot be mounted here, or "" when it can.
std::string fuseUnavailableReason();

struct RunResult {
    int exitCode = -1;  // 128 + signal when the program was killed
    std::string out;
    std::string err;
};

struct Started {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

// Starts argv[0] (looked up in PATH) with its standard output and error on pipes.
Started start(const std::vector<std::string>& argv);
RunResult wait(Started started);
// start() and wait().
RunResult run(const std::vector<std::string>& argv);

// Asks `condition` every 50 ms until it holds or `limit` has passed; then asks once more.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// The value of the extended attribute `name` of `path`, or "" when it has none.
std::string xattr(const std::filesystem::path& path, const char* name);

// Unmounts (lazily) whatever a killed client left mounted on `root` when it goes out of scope,
// whatever the test's outcome.
struct MountCleanup {
    std::filesystem::path root;
    ~MountCleanup() { run({"fusermount3", "-u", "-z", root.string()}); }
};

}  // namespace skyfold::testsupport
