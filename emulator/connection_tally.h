// The client connections that carried service and object-store requests: how many distinct
// ones since the last clear, and how many requests they carried. The test API shows it, so a
// test can see whether a client keeps its connections open between requests. Thread-safe.
#pragma once

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace skyfold::emulator {

class ConnectionTally {
public:
    void add(const std::string& address, int port);
    std::pair<std::size_t, std::size_t> connectionsAndRequests();
    void clear();

private:
    std::mutex mu_;
    std::set<std::pair<std::string, int>> seen_;  // guarded by mu_
    std::size_t requests_ = 0;                     // guarded by mu_
};

}  // namespace skyfold::emulator
