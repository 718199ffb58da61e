// The filter's worker threads for callbacks: jobs run on idle workers, a new worker starts
// when none is idle (up to a cap, beyond which jobs queue). Jobs may block for a long time
// (a provider that never answers); the waits of the filter do not depend on them.
//
// Thread-safe. The destructor (or stop()) lets queued jobs run, then joins every worker.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/thread_annotations.h"

namespace skyfold {

class CallbackPool {
public:
    explicit CallbackPool(std::size_t maxWorkers = 64) : maxWorkers_(maxWorkers) {}
    ~CallbackPool() { stop(); }
    CallbackPool(const CallbackPool&) = delete;
    CallbackPool& operator=(const CallbackPool&) = delete;

    // false once the pool is stopping (the job is dropped).
    bool post(std::function<void()> job) EXCLUDES(mu_);
    void stop() EXCLUDES(mu_);

private:
    void work() EXCLUDES(mu_);

    const std::size_t maxWorkers_;
    Mutex mu_;  // never held while a job runs
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
    std::vector<std::thread> workers_ GUARDED_BY(mu_);
    std::size_t idle_ GUARDED_BY(mu_) = 0;
    bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace skyfold
