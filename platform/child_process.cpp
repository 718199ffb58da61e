/*
 * Starts helper programs through posix_spawnp, either running one to completion while collecting
 * its standard output or starting one and handing back its pid. A SpawnSetup holds the attributes
 * and file actions for one start: every catchable signal goes back to its default with an empty
 * mask, stdin comes from /dev/null, and at spawn time descriptors from 3 up are closed and
 * childEnvironment's filtered copy of environ is passed. runProgram adds a non-blocking pipe for
 * stdout, drains it while checking for exit with WNOHANG, and kills and reaps the child once the
 * deadline passes.
 */
#include "platform/child_process.h"

#include <cerrno>
#include <csignal>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/unique_fd.h"

extern char** environ;

namespace skyfold {
namespace {

// Cap on kept output, 1 << 20 bytes. drain keeps reading past it and throws the extra away, so a
// chatty child never blocks on a full pipe.
constexpr std::size_t kMaxOutput = 1 << 20;

// Variables that stay with this process: the application secret signs the user's requests
// and is no business of an opener, a browser or anything they start.
constexpr const char* kPrivateVariables[] = {"SKYFOLD_APP_SECRET"};

// The spawn attributes and file actions for one start; released in the destructor.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attr_);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        // SIGKILL and SIGSTOP cannot have their disposition changed, so they are left out of the
        // set that is reset to default.
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        posix_spawnattr_setsigmask(&attr_, &none);
        posix_spawnattr_setsigdefault(&attr_, &all);
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        // The child's descriptor 0 is /dev/null opened read-only, so a helper never reads this
        // process's stdin.
        posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    // File actions run in the order they are added. dup2 onto 1 gives the child a copy without the
    // pipe's close-on-exec flag, so stdout survives the exec.
    void stdoutTo(int fd) { posix_spawn_file_actions_adddup2(&actions_, fd, 1); }
    void stderrToNull() { posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0); }

    // Returns 0 or the error number of the failed start.
    int spawn(const std::vector<std::string>& argv, pid_t* pid) {
        // An empty argv or an empty program name fails as EINVAL before anything is started.
        if (argv.empty() || argv[0].empty()) return EINVAL;
        // Added last, so it runs after the opens and the dup2: 0, 1 and 2 are set up and
        // everything from 3 up is closed in the child.
        posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        // The pointers borrow argv's strings, so argv must stay alive until posix_spawnp returns.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> env = childEnvironment();
        // posix_spawnp looks args[0] up in PATH and returns the error number itself rather than
        // setting errno.
        return posix_spawnp(pid, args[0], &actions_, &attr_, args.data(), env.data());
    }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};


// Reads what is available from `fd` into `out`; false at end of file or on an error.
bool drain(int fd, std::string& out) {
    // The pipe is non-blocking, so one call reads until it is empty. When kept output is 1 048 000
    // bytes and 4096 more arrive, only 576 are appended.
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            if (out.size() < kMaxOutput) out.append(buf, std::min<std::size_t>(n, kMaxOutput - out.size()));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN means nothing is there for now, so the pipe stays open (true). Zero bytes means
        // every writer has closed it.
        if (n < 0 && errno == EAGAIN) return true;
        return false;
    }
}

}  // namespace

// Drops an entry only when it starts with a private name followed directly by '='.
// SKYFOLD_APP_SECRET=x is dropped, but SKYFOLD_APP_SECRET_OLD=x is kept. The vector ends with
// nullptr, as posix_spawn needs.
std::vector<char*> childEnvironment() {
    std::vector<char*> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        bool isPrivate = false;
        for (const char* name : kPrivateVariables) {
            const std::string_view n(name);
            if (text.size() > n.size() && text.compare(0, n.size(), n) == 0 && text[n.size()] == '=') isPrivate = true;
        }
        if (!isPrivate) env.push_back(*entry);
    }
    env.push_back(nullptr);
    return env;
}

ProgramResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    ProgramResult result;
    int fds[2];
    // Both ends are close-on-exec, so the child holds only the dup2 copy on descriptor 1.
    // Non-blocking lets drain stop at EAGAIN.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        result.spawnError = errno;
        return result;
    }
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    SpawnSetup setup;
    setup.stdoutTo(writeEnd.get());
    setup.stderrToNull();
    pid_t pid = -1;
    result.spawnError = setup.spawn(argv, &pid);
    // Closing the parent's write end right after the start lets the pipe report end of file once
    // the child, and any descendant holding descriptor 1, closes it.
    writeEnd.reset();
    if (result.spawnError != 0) return result;

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool pipeOpen = true;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        // A waitpid error other than EINTR ends the wait with status -1, which leaves exitCode at
        // -1.
        if (done < 0 && errno != EINTR) {
            status = -1;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // At the deadline the child is killed and reaped, retrying on EINTR, so no zombie is left.
        // Output read so far stays in result.
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            result.timedOut = true;
            return result;
        }
        if (pipeOpen) {
            pollfd p{readEnd.get(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 20)));
            pipeOpen = drain(readEnd.get(), result.output);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left.count(), 5)));
        }
    }
    // Whatever the child wrote before it ended (a descendant keeping the pipe open does not
    // hold us up: only what is already there is read).
    if (pipeOpen) drain(readEnd.get(), result.output);
    // Only a normal exit sets exitCode. Death by a signal leaves -1, so succeeded() is false.
    if (status >= 0 && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

// Uses the same setup as runProgram without the pipe and stderr redirection. The child inherits
// descriptors 1 and 2 and still gets /dev/null as stdin and the filtered environment.
pid_t startProgram(const std::vector<std::string>& argv) {
    SpawnSetup setup;
    pid_t pid = -1;
    const int err = setup.spawn(argv, &pid);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return pid;
}

}  // namespace skyfold
