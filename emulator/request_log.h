// The log of service requests that the test API shows: one JSON entry per request, oldest
// first. Holds at most kMaxEntries (the oldest are dropped beyond that) so a long-running
// demo server does not grow without bound. Thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

namespace skyfold::emulator {

class RequestLog {
public:
    static constexpr std::size_t kMaxEntries = 100000;
    void add(nlohmann::json entry);
    nlohmann::json snapshot();
    void clear();

private:
    std::mutex mu_;  // guards entries_
    std::deque<nlohmann::json> entries_;
};

}  // namespace skyfold::emulator
