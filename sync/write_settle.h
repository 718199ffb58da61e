// Files whose writers are done: a file whose last writing handle was closed, and that nobody
// opens for writing again within the settle time, is completely written (a copy that has
// finished). Files written in several opens with short pauses settle only after the last one.
//
// Threads: any; one lock inside. waitUntil is meant for one thread (the copy-completion thread).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/thread_annotations.h"

namespace skyfold {

class WriteSettle {
public:
    using Clock = std::chrono::steady_clock;
    struct Settled {
        std::wstring path;
        int retries = 0;  // times it was put back with retry()
    };

    explicit WriteSettle(std::chrono::milliseconds settleTime) : settleTime_(settleTime) {}

    // A program opened the file for writing: it waits for its next close.
    void opened(const std::wstring& path) EXCLUDES(mu_);
    // The last handle that could write to the file was closed: it settles after the settle time
    // unless it is opened for writing again meanwhile.
    void closed(const std::wstring& path) EXCLUDES(mu_);
    // The file was removed or renamed away: nothing waits for it any more.
    void forget(const std::wstring& path) EXCLUDES(mu_);
    // Puts a settled file back, to be taken again after `delay` (something it needs is not
    // there yet).
    void retry(const Settled& settled, std::chrono::milliseconds delay) EXCLUDES(mu_);

    // Returns once a file has settled, `until` has passed or `stop` is set.
    void waitUntil(Clock::time_point until, const std::atomic<bool>& stop) EXCLUDES(mu_);
    // Takes the files that have settled.
    std::vector<Settled> takeSettled() EXCLUDES(mu_);
    // The files waiting (open for writing or settling).
    std::size_t waiting() const EXCLUDES(mu_);

private:
    struct Entry {
        bool open = false;
        Clock::time_point due{};
        int retries = 0;
    };
    const std::chrono::milliseconds settleTime_;
    mutable Mutex mu_;
    std::condition_variable changed_;
    std::map<std::wstring, Entry> files_ GUARDED_BY(mu_);
};

}  // namespace skyfold
