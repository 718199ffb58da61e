/*
 * Keeps one entry per path in files_ under mu_. opened holds a file back, closed starts its settle
 * timer, retry returns a taken file with a later due time and one more retry, and forget drops it.
 * The copy-completion thread sleeps in waitUntil until some closed entry is due, then takeSettled
 * removes and returns every due entry. closed and retry notify changed_ so the sleeper can pick up
 * an earlier due time.
 */
#include "sync/write_settle.h"

#include <algorithm>

namespace skyfold {

void WriteSettle::opened(const std::wstring& path) {
    MutexLock lock(mu_);
    // operator[] creates the entry on a first open. The old due time stays but is ignored while
    // open is true.
    Entry& e = files_[path];
    e.open = true;
    e.retries = 0;
}

void WriteSettle::closed(const std::wstring& path) {
    {
        MutexLock lock(mu_);
        Entry& e = files_[path];
        e.open = false;
        e.due = Clock::now() + settleTime_;
        e.retries = 0;
    }
    changed_.notify_all();
}

void WriteSettle::forget(const std::wstring& path) {
    MutexLock lock(mu_);
    files_.erase(path);
}

void WriteSettle::retry(const Settled& settled, std::chrono::milliseconds delay) {
    {
        MutexLock lock(mu_);
        // An entry that is present was opened or closed after the file was taken, and that newer
        // state replaces the retry.
        if (files_.count(settled.path)) return;  // written again meanwhile: that counts
        files_[settled.path] = Entry{false, Clock::now() + delay, settled.retries + 1};
    }
    changed_.notify_all();
}

void WriteSettle::waitUntil(Clock::time_point until, const std::atomic<bool>& stop) {
    MutexLock lock(mu_);
    for (;;) {
        const auto now = Clock::now();
        if (stop.load() || now >= until) return;
        // The wait is capped at 50 ms so a stop set without a notification is still seen.
        auto wake = std::min(until, now + std::chrono::milliseconds(50));  // the stop flag is polled
        for (const auto& [path, e] : files_) {
            if (e.open) continue;
            // An open entry never counts as due, however old its due time is.
            if (e.due <= now) return;
            wake = std::min(wake, e.due);
        }
        // wait_until releases mu_ while sleeping, which lets closed and retry add entries and
        // notify.
        changed_.wait_until(lock.native(), wake);
    }
}

std::vector<WriteSettle::Settled> WriteSettle::takeSettled() {
    std::vector<Settled> settled;
    MutexLock lock(mu_);
    const auto now = Clock::now();
    for (auto it = files_.begin(); it != files_.end();) {
        // Open entries and entries not yet due stay for a later call.
        if (!it->second.open && it->second.due <= now) {
            settled.push_back(Settled{it->first, it->second.retries});
            it = files_.erase(it);
        } else {
            ++it;
        }
    }
    return settled;
}

std::size_t WriteSettle::waiting() const {
    MutexLock lock(mu_);
    return files_.size();
}

}  // namespace skyfold
