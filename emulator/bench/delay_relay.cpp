// A TCP relay that passes bytes both ways a fixed time after they arrived: a network with a
// round trip of twice that time, for benchmarks on a kernel without an emulating queueing
// discipline. Listens on one IPv4 address and port, and for every client connects to the
// target and relays until both sides are done. Bandwidth is left to the kernel (e.g. a token
// bucket on the link); at most 16 MiB are held per direction, so a fast sender waits.
// Threads: one accepting, and per connection a reader and a writer per direction.
// Stops by itself after --max-seconds, or on SIGINT/SIGTERM.
// A new connection's first bytes wait one round trip more, as a TCP handshake would.
// Usage: delay_relay --listen ADDR:PORT --to ADDR:PORT --delay-ms N [--max-seconds S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kHeldLimit = 16u << 20;
std::atomic<bool> stopping{false};

sockaddr_in parseAddress(const std::string& text) {
    const auto colon = text.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (colon == std::string::npos || inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) {
        std::fprintf(stderr, "delay_relay: %s is not ADDR:PORT\n", text.c_str());
        std::exit(2);
    }
    a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(text.c_str() + colon + 1)));
    return a;
}

// One direction of a connection: chunks with the time they are due at the other side.
struct Direction {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<Clock::time_point, std::vector<char>>> chunks;  // empty chunk: end of stream
    std::size_t held = 0;
    bool broken = false;
};

// Owns both sockets; they close when the last of the four threads lets go.
struct Connection {
    int client = -1;
    int server = -1;
    Direction up, down;
    ~Connection() {
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
    }
};

// Each thread holds the connection, so its sockets stay open until all four are done.
// `first` is added to the first chunk's delay: the client side's stands for the handshake's
// round trip, which the kernel here completes at once.
void reader(std::shared_ptr<Connection> c, int from, Direction& d, std::chrono::milliseconds delay,
            std::chrono::milliseconds first) {
    (void)c;
    std::vector<char> buf(256 << 10);
    for (;;) {
        const ssize_t n = ::read(from, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        std::unique_lock lock(d.m);
        if (n <= 0 || d.broken) {
            d.chunks.emplace_back(Clock::now() + delay, std::vector<char>());
            d.cv.notify_all();
            return;
        }
        d.cv.wait(lock, [&] { return d.held < kHeldLimit || d.broken; });
        d.chunks.emplace_back(Clock::now() + delay + first, std::vector<char>(buf.begin(), buf.begin() + n));
        first = std::chrono::milliseconds(0);
        d.held += static_cast<std::size_t>(n);
        d.cv.notify_all();
    }
}

void writer(std::shared_ptr<Connection> c, int from, int to, Direction& d) {
    (void)c;
    for (;;) {
        std::unique_lock lock(d.m);
        d.cv.wait(lock, [&] { return !d.chunks.empty(); });
        const auto due = d.chunks.front().first;
        lock.unlock();
        std::this_thread::sleep_until(due);
        lock.lock();
        std::vector<char> chunk = std::move(d.chunks.front().second);
        d.chunks.pop_front();
        d.held -= chunk.size();
        d.cv.notify_all();
        lock.unlock();
        if (chunk.empty()) {
            ::shutdown(to, SHUT_WR);
            return;
        }
        for (std::size_t sent = 0; sent < chunk.size();) {
            const ssize_t n = ::send(to, chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The far side is gone: stop reading this direction and drop what is held.
                std::lock_guard g(d.m);
                d.broken = true;
                d.cv.notify_all();
                ::shutdown(from, SHUT_RD);
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
    }
}

void relay(int client, const sockaddr_in& target, std::chrono::milliseconds delay) {
    auto c = std::make_shared<Connection>();
    c->client = client;
    c->server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c->server < 0 || ::connect(c->server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) return;
    const int one = 1;
    ::setsockopt(c->client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(c->server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(reader, c, c->client, std::ref(c->up), delay, 2 * delay).detach();
    std::thread(writer, c, c->client, c->server, std::ref(c->up)).detach();
    std::thread(reader, c, c->server, std::ref(c->down), delay, std::chrono::milliseconds(0)).detach();
    std::thread(writer, c, c->server, c->client, std::ref(c->down)).detach();
}

}  // namespace

int main(int argc, char** argv) {
    std::string listenAt, target;
    long delayMs = -1, maxSeconds = 3600;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--listen") listenAt = argv[i + 1];
        else if (name == "--to") target = argv[i + 1];
        else if (name == "--delay-ms") delayMs = std::atol(argv[i + 1]);
        else if (name == "--max-seconds") maxSeconds = std::atol(argv[i + 1]);
        else delayMs = -2;
    }
    if (listenAt.empty() || target.empty() || delayMs < 0 || maxSeconds <= 0 || argc % 2 == 0) {
        std::fprintf(stderr, "usage: delay_relay --listen ADDR:PORT --to ADDR:PORT --delay-ms N [--max-seconds S]\n");
        return 2;
    }
    const sockaddr_in at = parseAddress(listenAt), to = parseAddress(target);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, [](int) { stopping = true; });
    signal(SIGTERM, [](int) { stopping = true; });

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 128) != 0) {
        std::fprintf(stderr, "delay_relay: cannot listen on %s: %s\n", listenAt.c_str(), std::strerror(errno));
        return 1;
    }
    std::printf("delay_relay listening on %s\n", listenAt.c_str());
    std::fflush(stdout);
    const auto end = Clock::now() + std::chrono::seconds(maxSeconds);
    while (!stopping && Clock::now() < end) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) relay(client, to, std::chrono::milliseconds(delayMs));
    }
    ::close(listener);
    return 0;
}
