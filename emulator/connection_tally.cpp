#include "emulator/connection_tally.h"

namespace skyfold::emulator {

void ConnectionTally::add(const std::string& address, int port) {
    std::lock_guard<std::mutex> lock(mu_);
    // A port of a closed connection may come back for a new one later; within a test's
    // span the kernel hands out fresh ones, so the count stays a count of connections.
    seen_.emplace(address, port);
    ++requests_;
}

std::pair<std::size_t, std::size_t> ConnectionTally::connectionsAndRequests() {
    std::lock_guard<std::mutex> lock(mu_);
    return {seen_.size(), requests_};
}

void ConnectionTally::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.clear();
    requests_ = 0;
}

}  // namespace skyfold::emulator
