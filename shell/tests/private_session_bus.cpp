/*
 * Starts a dbus-daemon for the test alone and learns its address. The constructor makes a
 * temporary folder, writes a session config that listens there, spawns the daemon with its stdout
 * on a pipe and reads the first line it prints. Any failure leaves address() empty with a reason
 * in why(). The destructor terminates and reaps a started daemon and removes the folder.
 */
#include "shell/tests/private_session_bus.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawnp passes the test's own environment to the daemon.
extern char** environ;

namespace skyfold::test {
namespace fs = std::filesystem;

PrivateSessionBus::PrivateSessionBus() {
    std::string tmpl = (fs::temp_directory_path() / "skyfold-bus-XXXXXX").native();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        why_ = "mkdtemp failed";
        return;
    }
    folder_ = tmpl;
    const fs::path config = folder_ / "bus.conf";
    // The daemon listens on a socket inside the temporary folder, and EXTERNAL authentication
    // checks the connecting uid. The policy lets every client send to any name and own any name.
    // No service folder is given, so no name is activated on demand.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:dir="
                          << folder_.native()
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";

    int fds[2];
    // O_CLOEXEC keeps both ends out of the child; only the dup2 onto fd 1 below, which drops that
    // flag, reaches it.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        why_ = "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // Its complaints (for example about raising its descriptor limit) go to a file that
    // why() reports if it fails to start.
    const fs::path errors = folder_ / "daemon.log";
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string configArg = "--config-file=" + config.native();
    std::vector<char*> argv = {const_cast<char*>("dbus-daemon"), const_cast<char*>(configArg.c_str()),
                               const_cast<char*>("--nofork"), const_cast<char*>("--print-address"), nullptr};
    const int err = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (err != 0) {
        pid_ = -1;
        ::close(fds[0]);
        why_ = "dbus-daemon cannot be started: " + std::system_category().message(err);
        return;
    }
    // The daemon prints its address once it listens.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Polls in 100 ms steps for up to 15 s; a poll timeout or interruption just loops again.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        // End of file or a read error means the daemon is gone or has closed its stdout.
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (const auto nl = line.find('\n'); nl != std::string::npos) {
        address_ = line.substr(0, nl);
    } else {
        // The daemon may still be running here; pid_ stays set, so the destructor stops it.
        std::ifstream log(errors);
        why_ = "dbus-daemon printed no address: " + std::string(std::istreambuf_iterator<char>(log), {});
    }
}

PrivateSessionBus::~PrivateSessionBus() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        // Retries only on EINTR; reaping the child leaves no zombie process.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    std::error_code ec;
    // The error_code form keeps remove_all from throwing inside a destructor.
    if (!folder_.empty()) fs::remove_all(folder_, ec);
}

}  // namespace skyfold::test
