/*
 * Builds the replies the routes send: plain JSON, the code/data/msg envelope, and a body cut short
 * under a full Content-Length. dropConnection finds the handler's socket through /proc/self/fd and
 * shuts it down. The file also reads request bodies under a size limit and tests whether a peer
 * address is loopback.
 */
#include "emulator/http_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <memory>

namespace skyfold::emulator {

void replyJson(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    // The replace handler puts replacement characters in place of invalid UTF-8 in strings, so
    // dump does not throw on it.
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json; charset=utf-8");
}

void replyEnvelope(httplib::Response& res, int code, const nlohmann::json& data, const std::string& msg) {
    nlohmann::json envelope{{"code", code}, {"data", data}};
    if (!msg.empty()) envelope["msg"] = msg;
    replyJson(res, 200, envelope);
}

void replyTruncated(httplib::Response& res, int status, std::string text, std::string contentType, std::int64_t cut) {
    res.status = status;
    auto shared = std::make_shared<std::string>(std::move(text));
    const std::size_t length = shared->size();
    // The declared length is the full text, but the provider stops at the cut. For a 100-byte text
    // cut at 40, one call writes 40 bytes and returns false. A negative cut is clamped to 0, so
    // nothing is written.
    res.set_content_provider(length, std::move(contentType),
                             [shared, cut](std::size_t offset, std::size_t size, httplib::DataSink& sink) {
                                 const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(cut, 0));
                                 if (offset >= limit) return false;
                                 const std::size_t n = std::min(size, limit - offset);
                                 sink.write(shared->data() + offset, n);
                                 return offset + n < limit;
                             });
}

namespace {

// The port of a socket address, or -1.
int portOf(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
    return -1;
}

}  // namespace

bool dropConnection(const httplib::Request& req) {
    // The library does not hand the socket to handlers; find it among the process's
    // descriptors by its two ends (local port, peer port), both unique while it is open.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/fd"), closedir);
    if (!dir) return false;
    const int dirFd = dirfd(dir.get());
    // Entries that are not plain numbers ("." and "..") are skipped, and so is the descriptor of
    // the directory being read.
    while (dirent* entry = readdir(dir.get())) {
        int fd = -1;
        const char* name = entry->d_name;
        const auto [end, ec] = std::from_chars(name, name + strlen(name), fd);
        if (ec != std::errc() || *end != '\0' || fd == dirFd) continue;
        sockaddr_storage local{}, peer{};
        socklen_t localLen = sizeof local, peerLen = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) continue;
        // Only a descriptor whose local and peer ports both equal the request's ports is shut
        // down; the first such match ends the search.
        if (portOf(local) == req.local_port && portOf(peer) == req.remote_port) {
            return shutdown(fd, SHUT_RDWR) == 0;
        }
    }
    return false;
}

BodyRead readBoundedBody(const httplib::Request& req, const httplib::ContentReader& reader, std::size_t limit,
                         std::string& body) {
    if (req.has_header("Content-Length")) {
        const std::string value = req.get_header_value("Content-Length");
        unsigned long long declared = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), declared);
        // The Content-Length must be all digits. An oversized declared length is refused before a
        // single body byte is read.
        if (ec != std::errc() || end != value.data() + value.size()) return BodyRead::Failed;
        if (declared > limit) return BodyRead::TooLarge;
    }
    bool tooLarge = false;
    const bool ok = reader([&](const char* data, std::size_t size) {
        // The limit is checked again on every chunk, for bodies with no length or a wrong one.
        // Returning false stops the reader, and whatever was appended so far stays in `body`.
        if (body.size() + size > limit) {
            tooLarge = true;
            return false;
        }
        body.append(data, size);
        return true;
    });
    if (tooLarge) return BodyRead::TooLarge;
    return ok ? BodyRead::Complete : BodyRead::Failed;
}

bool isLoopback(const std::string& address) {
    if (address == "::1") return true;
    in_addr v4{};
    // Any 127.x.x.x counts as loopback. An IPv4-mapped "::ffff:" address is judged by its IPv4
    // part.
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    if (address.rfind("::ffff:", 0) == 0) return isLoopback(address.substr(7));
    return false;
}

}  // namespace skyfold::emulator
