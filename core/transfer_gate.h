// TransferGate: the pause and the bandwidth limits that every transfer of the process obeys.
//
// One gate per process (the host owns it and hands it to the cloud client's transfer clients
// and to the task queue). While it is paused the task queue starts no task and every upload
// under way stops sending at its next piece (libcurl's pause: the connection, the bytes sent
// so far and the task stay as they are) and goes on where it stopped once the gate opens (or,
// when the store ended it meanwhile, is sent again from its start: cloud/http_client.h).
// Downloads are not paused: a program that opened a cloud file waits for them. The limits
// are shared budgets (token buckets) per direction for all transfers together, refilled at
// the limit's rate and holding at most one second of it; 0 means no limit.
//
// Threads: every member may be called from any thread; the state is guarded by one short
// lock, and the pause flag is also readable without it. Listeners run on the thread that
// changed the pause, after the change, without the gate's lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

#include "platform/thread_annotations.h"

namespace skyfold {

class TransferGate {
public:
    enum class Direction { Upload, Download };
    using Listener = std::function<void()>;

    TransferGate() = default;
    TransferGate(const TransferGate&) = delete;
    TransferGate& operator=(const TransferGate&) = delete;

    // Pauses or resumes; listeners hear of a change (not of a call that changes nothing).
    void setPaused(bool paused) EXCLUDES(mu_);
    bool paused() const { return paused_.load(); }

    // Bytes per second, 0 for none.
    void setLimit(Direction direction, std::uint64_t bytesPerSecond) EXCLUDES(mu_);
    std::uint64_t limit(Direction direction) const EXCLUDES(mu_);

    // Uploads: how many of `wanted` bytes may be sent now (at most `wanted`, at least one
    // when any may); 0 means "wait": the gate is paused or the budget is spent.
    std::size_t grantUpload(std::size_t wanted) EXCLUDES(mu_);
    // Downloads: true when `size` bytes just received may be taken now (they are charged to
    // the budget, which may go below zero); false means "wait".
    bool takeDownload(std::size_t size) EXCLUDES(mu_);
    // Whether a transfer that waits may go on now (nothing is charged).
    bool mayContinue(Direction direction) EXCLUDES(mu_);

    // A transfer that waits here gives up once this flag is set (the process is stopping);
    // the flag must outlive the gate's use.
    void abortWaitsWhen(const std::atomic<bool>* flag) { abortFlag_.store(flag); }
    bool waitsAborted() const {
        const std::atomic<bool>* flag = abortFlag_.load();
        return flag != nullptr && flag->load();
    }

    // Returns a key for removeListener.
    std::uint64_t addListener(Listener listener) EXCLUDES(mu_);
    void removeListener(std::uint64_t key) EXCLUDES(mu_);

private:
    struct Bucket {
        std::uint64_t rate = 0;  // bytes per second; 0: unlimited
        double level = 0;        // bytes that may move now; negative after a download's debt
        std::chrono::steady_clock::time_point filled{};
    };
    Bucket& bucket(Direction direction) REQUIRES(mu_) {
        return direction == Direction::Upload ? upload_ : download_;
    }
    static void refill(Bucket& b, std::chrono::steady_clock::time_point now);

    mutable Mutex mu_;
    std::atomic<bool> paused_{false};
    Bucket upload_ GUARDED_BY(mu_);
    Bucket download_ GUARDED_BY(mu_);
    std::map<std::uint64_t, Listener> listeners_ GUARDED_BY(mu_);
    std::uint64_t nextKey_ GUARDED_BY(mu_) = 1;
    std::atomic<const std::atomic<bool>*> abortFlag_{nullptr};
};

}  // namespace skyfold
