/*
 * Runs the real executable in isolation. Sandbox makes a mkdtemp tree with its own home, runtime,
 * XDG and temporary folders and a copy of skyfold, and builds the environment every child gets.
 * Child forks and execs one program with that environment, optionally as another user, sends its
 * stdout and stderr to a file in the sandbox, and learns its exit by polling waitpid. runSkyfold
 * runs one command to completion through env -i. sendAndWaitHandled and sendAsOtherUser talk to
 * the command socket over SOCK_SEQPACKET through sendRaw.
 */
#include "host/tests/process_sandbox.h"
#include "tests/support/build_paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace skyfold::hosttest {
namespace {

using Clock = std::chrono::steady_clock;

// The pointers point into `strings`, so it must outlive the array and stay unchanged; the trailing
// nullptr ends the array for execve.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Follows the shell's convention: a child killed by SIGKILL (9) gives 137. A status that is
// neither an exit nor a signal gives -1.
int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

bool fillAddress(const fs::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero that memset put in place, so a path
    // exactly as long as sun_path is refused.
    if (path.native().size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size());
    return true;
}

// 0 connected and hung up on (after the message, or before it could be sent), 2 no
// connection, 3 send failed otherwise, 4 no hang-up. Only system calls,
// so it is safe in a forked child of a threaded process.
int sendRaw(const sockaddr_un& addr, const std::string& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return 2;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return 2;
    }
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        // A server that refuses a peer may hang up before the message is even sent.
        const int result = (errno == EPIPE || errno == ECONNRESET) ? 0 : 3;
        ::close(fd);
        return result;
    }
    // After a whole send, waits up to 10 s. A recv of 0 (orderly close) or an error counts as hung
    // up. A reply byte, a poll time-out or a poll error leaves 4.
    pollfd p{fd, POLLIN, 0};
    int result = 4;
    if (::poll(&p, 1, 10000) > 0) {
        char c;
        if (::recv(fd, &c, 1, 0) <= 0) result = 0;
    }
    ::close(fd);
    return result;
}

}  // namespace

Sandbox::Sandbox(const fs::path& base) {
    // mkdtemp replaces XXXXXX in place, which is why the pattern is a mutable string and root_ is
    // taken from it afterwards.
    std::string pattern = (base / "skyfold-host-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    for (const char* sub : {"home", "run", "config", "data", "state", "cache", "tmp", "bin"}) fs::create_directory(root_ / sub);
    // Owner-only (0700), as XDG_RUNTIME_DIR expects; the command socket lives here.
    fs::permissions(runtime(), fs::perms::owner_all);
    fs::copy_file(fs::path(testsupport::binaryDir()) / "skyfold", executable());
}

Sandbox::~Sandbox() {
    // Uses the error_code overload, so the destructor never throws; whatever cannot be removed
    // stays behind.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

fs::path Sandbox::installTestProgram(const std::string& name) const {
    const fs::path target = root_ / "bin" / name;
    fs::copy_file(fs::path(testsupport::binaryDir()) / "tests" / name, target);
    return target;
}

std::vector<std::string> Sandbox::environment() const {
    // Nothing else of the test's environment is passed on. PATH falls back to /usr/bin:/bin when
    // the test has none.
    const char* path = std::getenv("PATH");
    std::vector<std::string> env{
        "HOME=" + home().string(),
        "XDG_RUNTIME_DIR=" + runtime().string(),
        "XDG_CONFIG_HOME=" + (root_ / "config").string(),
        "XDG_DATA_HOME=" + (root_ / "data").string(),
        "XDG_STATE_HOME=" + (root_ / "state").string(),
        "XDG_CACHE_HOME=" + (root_ / "cache").string(),
        "TMPDIR=" + (root_ / "tmp").string(),
        std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"),
        "LANG=C.UTF-8",
    };
    // A sanitizer build's programs report and fail the same way as the test that starts them
    // (exit code, halting, suppressions of library code).
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

// lchown changes a symlink itself, not its target. The root is changed first, then each entry. The
// first failure throws and leaves the tree partly changed.
void Sandbox::chownTree(uid_t uid, gid_t gid) const {
    if (::lchown(root_.c_str(), uid, gid) != 0) throw std::runtime_error("chown failed");
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
        if (::lchown(entry.path().c_str(), uid, gid) != 0) throw std::runtime_error("chown failed");
    }
}

Child::Child(const Sandbox& box, const std::vector<std::string>& args, const StartOptions& options) {
    // The pid together with the counter keeps each child's output file name unique within the
    // sandbox.
    static int counter = 0;
    outputFile_ = box.root() / ("output-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".txt");
    std::vector<std::string> argv{options.program.value_or(box.executable()).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (const auto& entry : box.environment()) {
        bool dropped = false;
        // Matches on the "NAME=" prefix, so dropping HOME leaves an entry such as HOMEX=1 in
        // place.
        for (const auto& name : options.dropEnvironment) dropped |= entry.rfind(name + "=", 0) == 0;
        if (!dropped) env.push_back(entry);
    }
    env.insert(env.end(), options.addEnvironment.begin(), options.addEnvironment.end());
    // Built before the fork, so between fork and execve the child makes only system calls.
    auto argvp = pointers(argv);
    auto envp = pointers(env);
    const int out = ::open(outputFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) throw std::runtime_error("cannot create the output file");
    if (options.uid) {
        // The gid defaults to the same number as the uid.
        if (::fchown(out, *options.uid, options.gid.value_or(*options.uid)) != 0) throw std::runtime_error("fchown failed");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        // With stdin on /dev/null, the child never reads the test's terminal.
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        if (options.uid) {
            const gid_t gid = options.gid.value_or(*options.uid);
            // Groups are dropped and the gid is set before the uid, since after setresuid to an
            // unprivileged uid they could no longer change. 126 marks a failed switch, 127 a
            // failed execve.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
                ::setresuid(*options.uid, *options.uid, *options.uid) != 0)
                ::_exit(126);
        }
        ::execve(argvp[0], argvp.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    if (pid_ < 0) throw std::runtime_error("fork failed");
}

Child::~Child() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        waitExit(milliseconds(10000));
    }
}

bool Child::running() {
    // A recorded exit code means the pid has already been reaped, so it is not waited on again.
    if (exitCode_) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        exitCode_ = decodeStatus(status);
        return false;
    }
    // A waitpid error counts as not running but leaves exitCode_ empty, so waitExit then returns
    // nullopt.
    return r == 0;
}

std::optional<int> Child::waitExit(milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (running()) {
        // Checked after running(), so a child that exits right at the deadline still reports its
        // code.
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return exitCode_;
}

void Child::signal(int sig) const { ::kill(pid_, sig); }

std::string Child::output() const {
    std::ifstream in(outputFile_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Child::waitForOutput(const std::string& text, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (output().find(text) != std::string::npos) return true;
        // One last look after an exit or the deadline, because the text may have been written just
        // before.
        if (!running() || Clock::now() >= deadline) return output().find(text) != std::string::npos;
        std::this_thread::sleep_for(milliseconds(20));
    }
}

testsupport::RunResult runSkyfold(const Sandbox& box, const std::vector<std::string>& args,
                                  const std::vector<std::string>& extra) {
    // env -i clears the inherited environment, so the command sees only the sandbox entries plus
    // `extra`.
    std::vector<std::string> argv{"env", "-i"};
    for (const auto& e : box.environment()) argv.push_back(e);
    for (const auto& e : extra) argv.push_back(e);
    argv.push_back(box.executable().string());
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run(argv);
}

std::optional<int> runToExit(const Sandbox& box, const std::vector<std::string>& args, milliseconds timeout) {
    // If the time runs out, Child's destructor kills and reaps the process.
    Child child(box, args);
    return child.waitExit(timeout);
}

bool sendAndWaitHandled(const fs::path& socket, const std::string& bytes, milliseconds timeout) {
    sockaddr_un addr{};
    if (!fillAddress(socket, addr)) return false;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const int rc = sendRaw(addr, bytes);
        // Only a missing connection is retried, every 20 ms until the deadline; any other failure
        // returns false at once.
        if (rc == 0) return true;
        if (rc != 2 || Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
}

int sendAsOtherUser(const fs::path& socket, const std::string& bytes, uid_t uid, gid_t gid) {
    sockaddr_un addr{};
    if (!fillAddress(socket, addr)) return 2;
    // Only the forked child switches user, and it makes only system calls; its exit code carries
    // sendRaw's result, or 5 for a failed switch.
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(5);
        ::_exit(sendRaw(addr, bytes));
    }
    if (pid < 0) return -1;
    int status = 0;
    // waitpid is retried when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return decodeStatus(status);
}

}  // namespace skyfold::hosttest
