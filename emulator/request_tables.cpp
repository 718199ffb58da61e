#include "emulator/request_tables.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace skyfold::emulator {

bool buildRequestTables() {
    httplib::Server server;
    server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return false;
    std::atomic<bool> ended{false};
    std::thread loop([&server, &ended] {
        server.listen_after_bind();
        ended = true;
    });
    // stop() ends only a loop that has begun.
    while (!server.is_running() && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool served = false;
    if (!ended) {
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(5);
        client.set_read_timeout(5);
        // A Range header takes the request through the range patterns as well.
        const httplib::Result reply = client.Get("/", {{"Range", "bytes=0-0"}, {"Connection", "close"}});
        served = reply && reply->status < 500;
    }
    // The listening loop shuts its pool down (joins every worker) before it returns.
    server.stop();
    loop.join();
    return served;
}

}  // namespace skyfold::emulator
