// The command socket: a Unix-domain SOCK_SEQPACKET socket over which a later launch hands
// one message to the running instance. Messages are opaque bytes here; the host gives them
// their meaning.
//
// Server rules (CommandSocketServer::serve):
//  - one client at a time, one message per connection; a handler may give a reply, which is
//    sent back as one message on the same connection without waiting (a client that does
//    not read it loses it); replies are not bound by the request limit;
//  - a peer whose uid (SO_PEERCRED) differs from this process's effective uid is closed
//    unread; the socket file is also mode 0600, but the uid check does not rely on that;
//  - a message longer than CommandMessageMaxBytes is dropped whole, and so is a connection
//    that sends nothing within CommandReadTimeout (it cannot hold the server up);
//  - a persistent failure (accept failing again and again) backs off, doubling up to 1 s,
//    instead of spinning.
// Clients: sendCommandMessage never waits for a busy server and never retries;
// requestCommandReply waits for the reply at most the time given.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace skyfold {

inline constexpr std::size_t CommandMessageMaxBytes = 512;   // requests
inline constexpr std::size_t CommandReplyMaxBytes = 65536;    // replies
inline constexpr std::chrono::milliseconds CommandReadTimeout{2000};
inline constexpr std::string_view CommandSocketName = "BrivontSkyfoldPipe";

// <runtime folder>/BrivontSkyfoldPipe; nullopt without a safe runtime folder.
std::optional<std::filesystem::path> commandSocketPath();

// Connects without waiting (a server that is busy with a full backlog, absent or stale
// counts as not there), sends `message` as one message, closes. Returns true when the
// message was handed to the socket. Blocks at most about CommandReadTimeout.
bool sendCommandMessage(const std::filesystem::path& socketPath, std::string_view message);

// The outcome of a request that expects a reply.
struct CommandReply {
    bool connected = false;            // false: no server listens (none running)
    std::optional<std::string> reply;  // the reply; nullopt when none came within the time
};

// Connects (without waiting for a busy server), sends `message` and waits at most `timeout`
// for the server's one reply message.
CommandReply requestCommandReply(const std::filesystem::path& socketPath, std::string_view message,
                                 std::chrono::milliseconds timeout);

class CommandSocketServer {
public:
    // Binds and listens at `socketPath` and sets the file to mode 0600. A socket file left
    // there by an earlier process of this user is replaced; anything else at the path (another
    // user's file, a link, a regular file) is left alone and the constructor fails.
    // Throws std::system_error when the socket cannot be set up.
    explicit CommandSocketServer(std::filesystem::path socketPath);
    ~CommandSocketServer();  // closes and removes the socket file if it is still this one
    CommandSocketServer(const CommandSocketServer&) = delete;
    CommandSocketServer& operator=(const CommandSocketServer&) = delete;

    // Serves clients on the calling thread until stop(). Each accepted message (at most
    // CommandMessageMaxBytes bytes, at least one) is passed to `onMessage` on this thread
    // before the client is disconnected. Exceptions from `onMessage` are swallowed.
    void serve(const std::function<void(std::string_view message)>& onMessage);
    // The same, and a non-empty string returned by `onMessage` (at most CommandReplyMaxBytes;
    // a longer one is not sent) is sent to the client as its reply.
    using ReplyingHandler = std::function<std::string(std::string_view message)>;
    void serveWithReplies(const ReplyingHandler& onMessage);
    // Makes serve() return soon; callable from any thread, any number of times.
    void stop();

    const std::filesystem::path& path() const { return path_; }

private:
    void handleClient(int client, const ReplyingHandler& onMessage);
    bool waitForStop(std::chrono::milliseconds timeout);

    std::filesystem::path path_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    unsigned long long inode_ = 0;
    unsigned long long device_ = 0;
};

}  // namespace skyfold
