// The last few ERR lines of this process with the time each was made, for the status report.
// Every ERR statement (LogStatement, LogStatementA) is recorded here, whether or not a sink
// is registered. Thread-safe; a record or a snapshot holds a small lock for a few copies.
// Texts are kept as UTF-8, their line end dropped, cut to RecentErrors::MaxTextBytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/thread_annotations.h"

namespace skyfold {

class RecentErrors {
public:
    static constexpr std::size_t Capacity = 5;
    static constexpr std::size_t MaxTextBytes = 300;

    struct Entry {
        std::chrono::system_clock::time_point time;
        std::string text;
    };

    // The process-wide list, created on first use and never destroyed.
    static RecentErrors& instance();

    void record(std::string text, std::chrono::system_clock::time_point time = std::chrono::system_clock::now());
    // Oldest first.
    std::vector<Entry> snapshot() const;

private:
    mutable Mutex mu_;
    std::deque<Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace skyfold
