/*
 * Checks acceptsConnections, which must accept only an http or https URL whose host and port take
 * a TCP connection within the timeout. makePorts gives one loopback port that listens and one that
 * was bound a moment ago and is closed again, so both sides of the check use real ports on this
 * machine. Other schemes, an empty string and text that is not a URL are refused even when they
 * name the listening port.
 */
#include "cloud/service_probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/unique_fd.h"

namespace skyfold {
namespace {

// A loopback port that listens (accepting is left to the kernel's backlog) and one that was
// free a moment ago and is closed now.
struct Ports {
    UniqueFd listening;
    int open = 0;
    int closed = 0;
};

// Binds to loopback with port 0, which the zeroed address holds, so the kernel picks a free port,
// then reads that port back with getsockname; returns 0 when either call fails.
int boundPort(int fd) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
    socklen_t length = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return 0;
    return ntohs(addr.sin_port);
}

Ports makePorts() {
    Ports p;
    p.listening = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    p.open = boundPort(p.listening.get());
    // A port that binds but cannot listen is also reported as 0, so the ASSERT_NE in the test
    // stops before any case runs.
    if (p.open == 0 || ::listen(p.listening.get(), 4) != 0) p.open = 0;
    // spare closes its socket when makePorts returns, so nothing listens on p.closed once the
    // cases run.
    UniqueFd spare(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    p.closed = boundPort(spare.get());
    return p;
}

TEST(ServiceProbeTest, OnlyAnHttpAddressThatListensCounts) {
    const Ports ports = makePorts();
    ASSERT_NE(ports.open, 0);
    ASSERT_NE(ports.closed, 0);
    const std::string open = std::to_string(ports.open);
    const std::string closed = std::to_string(ports.closed);
    struct Case {
        std::string url;
        bool accepts;
    } cases[] = {
        {"http://127.0.0.1:" + open + "/api/", true},
        {"https://127.0.0.1:" + open, true},
        {"http://localhost:" + open + "/", true},
        {"http://127.0.0.1:" + closed + "/", false},
        {"file:///etc/passwd", false},
        {"ftp://127.0.0.1:" + open + "/", false},
        {"", false},
        {"not a url", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(acceptsConnections(c.url, std::chrono::milliseconds(500)), c.accepts);
    }
}

}  // namespace
}  // namespace skyfold
