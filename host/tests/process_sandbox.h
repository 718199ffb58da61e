// Test support for running the real skyfold executable in isolation.
//
// Sandbox: a mkdtemp folder with its own home, runtime folder, XDG folders and TMPDIR, and a
// copy of build/skyfold in bin/ (so the log folder beside the executable is private too).
// Removed with everything in it when destroyed.
//
// Child: one started process. Its stdout and stderr go to a file in the sandbox. The
// destructor kills (SIGKILL) and reaps a child that is still running.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tests/support/programs.h"

namespace skyfold::hosttest {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class Sandbox {
public:
    // `base` must be reachable by every user when a child runs as another user ("/tmp").
    explicit Sandbox(const fs::path& base = fs::temp_directory_path());
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const fs::path& root() const { return root_; }
    fs::path home() const { return root_ / "home"; }
    fs::path runtime() const { return root_ / "run"; }
    fs::path executable() const { return root_ / "bin" / "skyfold"; }
    fs::path socketPath() const { return runtime() / "BrivontSkyfoldPipe"; }
    // Copies another program of the build's tests/ folder into bin/; returns its path there.
    fs::path installTestProgram(const std::string& name) const;
    // KEY=VALUE entries for a child: the sandbox folders, PATH, a UTF-8 locale and the
    // sanitizer options of the test, if any.
    std::vector<std::string> environment() const;
    // Gives the whole tree to `uid`/`gid` (for a child that runs as another user).
    void chownTree(uid_t uid, gid_t gid) const;

private:
    fs::path root_;
};

struct StartOptions {
    std::optional<uid_t> uid;                  // switch to this uid (and gid) before exec
    std::optional<gid_t> gid;
    std::vector<std::string> dropEnvironment;  // names removed from the environment
    std::vector<std::string> addEnvironment;   // KEY=VALUE entries added to it
    std::optional<fs::path> program;           // instead of the sandbox's skyfold
};

class Child {
public:
    Child(const Sandbox& box, const std::vector<std::string>& args, const StartOptions& options = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // The exit code once the child has exited normally; nullopt on time-out. A child ended by
    // a signal gives 128 + the signal number.
    std::optional<int> waitExit(milliseconds timeout);
    void signal(int sig) const;
    std::string output() const;
    // Waits until the output contains `text`; false on time-out or if the child exits first.
    bool waitForOutput(const std::string& text, milliseconds timeout);

private:
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
    fs::path outputFile_;
};

// What the client prints once it is started and serving its command socket.
inline const std::string ClientBanner = "Press ctrl-C to stop gracefully\n-------------------------------\n";

// Runs the sandbox's skyfold with `args` in the sandbox's environment plus `extra`
// (KEY=VALUE), to completion, and returns what it printed and its exit code.
testsupport::RunResult runSkyfold(const Sandbox& box, const std::vector<std::string>& args,
                                  const std::vector<std::string>& extra = {});

// Runs the executable to completion (at most `timeout`) and returns its exit code.
std::optional<int> runToExit(const Sandbox& box, const std::vector<std::string>& args,
                             milliseconds timeout = milliseconds(20000));

// Sends one raw message over the command socket as a same-user client and waits until the
// server has closed the connection, that is until it has finished with the message (handled,
// dropped or refused). Retries the connect until `timeout` (the server may still be starting).
bool sendAndWaitHandled(const fs::path& socket, const std::string& bytes, milliseconds timeout = milliseconds(10000));

// Forks a child that switches to uid/gid, connects to `socket`, sends `bytes` and waits
// until the server closes the connection. Returns the child's exit code: 0 when it got
// through to the server and was hung up on (a refusing server may hang up before the
// send), 2 when it could not connect, 3 when the send failed otherwise, 4 when the server
// never hung up, 5 when the uid switch failed.
int sendAsOtherUser(const fs::path& socket, const std::string& bytes, uid_t uid, gid_t gid);

}  // namespace skyfold::hosttest
