/*
 * Runs helper programs as child processes and collects their output, and offers small probes for
 * tests. start() spawns argv[0] through PATH with standard output and error on close-on-exec
 * pipes. wait() drains both pipes with poll until each reaches end of file, then reaps the child
 * and turns its status into an exit code; run() chains the two. fuseUnavailableReason(),
 * eventually() and xattr() check whether FUSE can be used, poll a condition and read an extended
 * attribute.
 */
#include <sys/xattr.h>
#include "tests/support/programs.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace skyfold::testsupport {

std::string fuseUnavailableReason() {
    int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
    ::close(fd);
    // Without root, mounting needs the fusermount3 helper; only these two locations are looked at.
    if (::geteuid() != 0 && ::access("/usr/bin/fusermount3", X_OK) != 0 && ::access("/bin/fusermount3", X_OK) != 0) {
        return "fusermount3 is not installed and the tests do not run as root";
    }
    return {};
}

Started start(const std::vector<std::string>& argv) {
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The first pipe is closed before throwing, so a failed second pipe leaks no descriptors.
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A descriptor made by dup2 does not inherit close-on-exec, so descriptors 1 and 2 survive the
    // exec while the original pipe ends close.
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    // The caller owns both read ends from here; wait() closes them.
    return {pid, outPipe[0], errPipe[0]};
}

RunResult wait(Started started) {
    RunResult result;
    // Both pipes are drained together, so a program that writes much to either never blocks.
    pollfd fds[2] = {{started.out, POLLIN, 0}, {started.err, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    char buf[65536];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            // Any poll error other than EINTR stops reading; the loop after it closes whichever
            // pipes are still open.
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
                continue;
            }
            ::close(fds[i].fd);
            fds[i].fd = -1;
            --open;
        }
    }
    for (const pollfd& p : fds) {
        if (p.fd >= 0) ::close(p.fd);
    }
    int status = 0;
    while (::waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A normal exit keeps its code; a child killed by signal 9 gives 128 + 9 = 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

RunResult run(const std::vector<std::string>& argv) { return wait(start(argv)); }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last check after the deadline, so a condition that became true during the final sleep
    // still counts.
    return condition();
}

std::string xattr(const std::filesystem::path& path, const char* name) {
    char value[4096];
    const ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
    // Any failure, including a missing attribute or a value longer than 4096 bytes, gives "".
    return n < 0 ? std::string() : std::string(value, static_cast<std::size_t>(n));
}

}  // namespace skyfold::testsupport
