/*
 * Tells whether a URL's host accepts TCP connections, without sending any request. libcurl's URL
 * API only supplies scheme, host and port; getaddrinfo resolves the host and each address gets a
 * non-blocking connect bounded by the timeout. The first address that connects gives true; parse,
 * lookup and connect failures all give false.
 */
#include "cloud/service_probe.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "platform/unique_fd.h"

namespace skyfold {
namespace {

struct UrlHandleFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextFree {
    void operator()(char* p) const { curl_free(p); }
};
struct AddrInfoFree {
    void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

std::string part(CURLU* url, CURLUPart which, unsigned flags) {
    char* raw = nullptr;
    // A missing part gives "", which the caller rejects.
    if (curl_url_get(url, which, &raw, flags) != CURLUE_OK || raw == nullptr) return {};
    std::unique_ptr<char, CurlTextFree> text(raw);
    return text.get();
}

bool connectsWithin(const addrinfo& address, std::chrono::milliseconds timeout) {
    UniqueFd sock(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol));
    if (sock.get() < 0) return false;
    // A connect that completes at once counts without polling.
    if (::connect(sock.get(), address.ai_addr, address.ai_addrlen) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd p{sock.get(), POLLOUT, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    // rc 0 is a timeout; the socket closes when sock leaves scope.
    if (rc <= 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    // Writability only means the attempt ended; SO_ERROR tells success from a refused or
    // unreachable connect.
    return ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace

bool acceptsConnections(const std::string& url, std::chrono::milliseconds timeout) {
    std::unique_ptr<CURLU, UrlHandleFree> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    const std::string scheme = part(parsed.get(), CURLUPART_SCHEME, 0);
    if (scheme != "http" && scheme != "https") return false;
    std::string host = part(parsed.get(), CURLUPART_HOST, 0);
    const std::string port = part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (host.empty() || port.empty()) return false;
    // A bracketed IPv6 literal such as "[::1]" is passed to getaddrinfo as "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return false;
    std::unique_ptr<addrinfo, AddrInfoFree> addresses(found);
    // Addresses are tried one after another, so the worst case waits the timeout once per address.
    for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next)
        if (connectsWithin(*a, timeout)) return true;
    return false;
}

}  // namespace skyfold
