/*
 * Implements both ends of the command socket over a Unix-domain SOCK_SEQPACKET socket, where every
 * send or receive moves one whole message. The clients connect without blocking, send one message
 * and, for requestCommandReply, wait against one deadline for a single reply. The server
 * constructor replaces only a stale socket file owned by this user, binds and restricts it, and
 * records its inode and device so the destructor removes only its own file. serveWithReplies polls
 * the listening socket together with an eventfd that stop() writes, handing each accepted client
 * in turn to handleClient, which checks the peer's uid and reads at most one bounded message.
 */
#include "platform/command_socket.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/known_folders.h"
#include "platform/unique_fd.h"

namespace skyfold {
namespace {

constexpr int ListenBacklog = 8;
constexpr std::chrono::milliseconds FirstBackoff{10};
constexpr std::chrono::milliseconds MaxBackoff{1000};


// Zeroing first supplies the terminating NUL; a path of sizeof sun_path bytes or more is refused,
// because it would leave no room for it.
bool makeAddress(const std::filesystem::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string& s = path.native();
    if (s.empty() || s.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, s.data(), s.size());
    return true;
}

[[noreturn]] void throwErrno(int err, const char* what) { throw std::system_error(err, std::generic_category(), what); }

// Returns poll's result (above 0 ready, 0 timed out, below 0 error); each retry after EINTR waits
// the full timeout again, so signals can stretch the total wait.
int pollOne(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (rc >= 0 || errno != EINTR) return rc;
    }
}

}  // namespace

std::optional<std::filesystem::path> commandSocketPath() {
    auto folder = runtimeFolder();
    if (!folder) return std::nullopt;
    return *folder / std::string(CommandSocketName);
}

bool sendCommandMessage(const std::filesystem::path& socketPath, std::string_view message) {
    sockaddr_un addr{};
    if (!makeAddress(socketPath, addr)) return false;
    UniqueFd sock(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.get() < 0) return false;
    // Non-blocking connect: a server whose backlog is full answers EAGAIN at once.
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
    // With SEQPACKET a message goes whole or not at all, so any count other than its size is a
    // failure; EAGAIN waits up to CommandReadTimeout for room and then tries again.
    for (;;) {
        const ssize_t n = ::send(sock.get(), message.data(), message.size(), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n) == message.size();
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (pollOne(sock.get(), POLLOUT, CommandReadTimeout) <= 0) return false;
    }
}

CommandReply requestCommandReply(const std::filesystem::path& socketPath, std::string_view message,
                                 std::chrono::milliseconds timeout) {
    CommandReply result;
    sockaddr_un addr{};
    if (!makeAddress(socketPath, addr)) return result;
    UniqueFd sock(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.get() < 0) return result;
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // A full backlog means a server is there but busy: it runs, it just did not answer.
        result.connected = errno == EAGAIN;
        return result;
    }
    result.connected = true;
    // The deadline covers both the send and the wait for the reply; left() never goes below 0, so
    // once time is up each poll returns at once.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto left = [&] {
        return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           deadline - std::chrono::steady_clock::now()));
    };
    for (;;) {
        const ssize_t n = ::send(sock.get(), message.data(), message.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            if (static_cast<std::size_t>(n) != message.size()) return result;
            break;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return result;
        if (pollOne(sock.get(), POLLOUT, left()) <= 0) return result;
    }
    for (;;) {
        if (pollOne(sock.get(), POLLIN, left()) <= 0) return result;
        // The size of the waiting message first, then the message itself.
        char probe;
        const ssize_t size = ::recv(sock.get(), &probe, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (size < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // A size of 0 is an orderly close by the server with nothing sent.
        if (size <= 0) return result;  // hung up without a reply
        std::string reply(static_cast<std::size_t>(size), '\0');
        const ssize_t n = ::recv(sock.get(), reply.data(), reply.size(), MSG_DONTWAIT);
        // A read that returns a different count leaves reply as nullopt while connected stays
        // true.
        if (n != size) return result;
        result.reply = std::move(reply);
        return result;
    }
}

CommandSocketServer::CommandSocketServer(std::filesystem::path socketPath) : path_(std::move(socketPath)) {
    sockaddr_un addr{};
    if (!makeAddress(path_, addr)) throwErrno(ENAMETOOLONG, "command socket path");

    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) {
        // Only a socket of ours is a leftover of an earlier run that may be replaced.
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) throwErrno(EEXIST, "command socket path");
        // ENOENT is accepted here because the file may vanish between the lstat and the unlink.
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) throwErrno(errno, "unlink stale command socket");
    } else if (errno != ENOENT) {
        throwErrno(errno, "lstat command socket");
    }

    // Until the releases at the end, a throw closes both descriptors through their UniqueFd
    // owners.
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) throwErrno(errno, "eventfd");
    UniqueFd sock(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.get() < 0) throwErrno(errno, "socket");
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) throwErrno(errno, "bind");
    // Peers are checked by uid regardless; the mode keeps others from even connecting.
    if (::chmod(path_.c_str(), 0600) != 0 || ::lstat(path_.c_str(), &st) != 0) {
        const int err = errno;
        ::unlink(path_.c_str());
        throwErrno(err, "chmod command socket");
    }
    // The destructor compares these with the file then at path_ before removing it.
    inode_ = st.st_ino;
    device_ = st.st_dev;
    if (::listen(sock.get(), ListenBacklog) != 0) {
        const int err = errno;
        ::unlink(path_.c_str());
        throwErrno(err, "listen");
    }
    listenFd_ = sock.release();
    wakeFd_ = wake.release();
}

CommandSocketServer::~CommandSocketServer() {
    struct stat st {};
    // A later server that replaced the file has another inode, so its socket is left in place.
    if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_ && st.st_dev == device_) ::unlink(path_.c_str());
    ::close(listenFd_);
    ::close(wakeFd_);
}

// The eventfd counter is written and never read, so it stays readable once set: every later poll
// in serveWithReplies and waitForStop sees it, and repeat calls change nothing.
void CommandSocketServer::stop() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

bool CommandSocketServer::waitForStop(std::chrono::milliseconds timeout) {
    return pollOne(wakeFd_, POLLIN, timeout) > 0;
}

void CommandSocketServer::serve(const std::function<void(std::string_view)>& onMessage) {
    serveWithReplies([&onMessage](std::string_view message) {
        onMessage(message);
        return std::string();
    });
}

void CommandSocketServer::serveWithReplies(const ReplyingHandler& onMessage) {
    // Backoff starts at 0 and after each failure doubles within the clamp: 10, 20, 40 … 640, then
    // 1000 ms; a successful accept sets it back to 0.
    std::chrono::milliseconds backoff{0};
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{listenFd_, POLLIN, 0}, pollfd{wakeFd_, POLLIN, 0}};
        const int rc = ::poll(fds.data(), fds.size(), -1);
        if (rc < 0 && errno == EINTR) continue;
        // The stop signal is checked before accepting, so a stop wins over clients still waiting.
        if (fds[1].revents != 0) return;
        int client = -1;
        // A poll error other than EINTR leaves client at -1 and falls into the backoff below.
        if (rc > 0) client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            // A client that gave up before being accepted is not a failure of the server.
            if (rc > 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR)) continue;
            backoff = std::clamp(backoff * 2, FirstBackoff, MaxBackoff);
            if (waitForStop(backoff)) return;
            continue;
        }
        backoff = std::chrono::milliseconds{0};
        // Clients are served one after another, so a silent client holds the next ones up to
        // CommandReadTimeout.
        handleClient(client, onMessage);
        ::close(client);
    }
}

void CommandSocketServer::handleClient(int client, const ReplyingHandler& onMessage) {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer) return;
    if (peer.uid != ::geteuid()) return;

    std::array<pollfd, 2> fds{pollfd{client, POLLIN, 0}, pollfd{wakeFd_, POLLIN, 0}};
    int rc;
    do {
        rc = ::poll(fds.data(), fds.size(), static_cast<int>(CommandReadTimeout.count()));
    } while (rc < 0 && errno == EINTR);
    // Returns on timeout, on stop, and on a hang-up without data (no POLLIN set).
    if (rc <= 0 || fds[1].revents != 0 || (fds[0].revents & POLLIN) == 0) return;

    // One byte more than allowed is not needed: MSG_TRUNC reports a longer message.
    std::array<char, CommandMessageMaxBytes> buf{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n;
    do {
        n = ::recvmsg(client, &msg, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // n of 0 is a client that closed without sending; MSG_TRUNC marks a message longer than the
    // buffer, which is dropped whole.
    if (n <= 0 || (msg.msg_flags & MSG_TRUNC) != 0) return;
    std::string reply;
    try {
        reply = onMessage(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    } catch (...) {
        // The server outlives any fault in handling one message.
    }
    // Never waits: a client that has gone or does not read simply loses its reply.
    if (!reply.empty() && reply.size() <= CommandReplyMaxBytes) {
        ssize_t sent;
        do {
            sent = ::send(client, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
    }
}

}  // namespace skyfold
