/*
 * Queues posted jobs under mu_ and runs them on worker threads: post wakes an idle worker or
 * starts a new one, work drains the queue with the lock dropped around each job, and stop joins
 * every worker once the queue is empty.
 */
#include "filter/callback_pool.h"

#include "filter/cloud_files.h"

namespace skyfold {

bool CallbackPool::post(std::function<void()> job) {
    MutexLock lock(mu_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    // A worker is started only when the idle ones cannot cover every queued job and the cap allows
    // it; e.g. 1 idle worker with 2 queued jobs starts one more.
    if (idle_ >= jobs_.size() || workers_.size() >= maxWorkers_) {
        wake_.notify_one();
    } else {
        workers_.emplace_back([this] { work(); });
    }
    return true;
}

void CallbackPool::stop() {
    std::vector<std::thread> workers;
    {
        MutexLock lock(mu_);
        stopping_ = true;
        // The workers are joined outside mu_, so they can still take it to finish the queued jobs.
        workers.swap(workers_);
    }
    wake_.notify_all();
    for (auto& t : workers) t.join();
}

void CallbackPool::work() {
    // Callbacks reach items below the sync root in the store, never through the mount.
    const OwnMountRequestGuard offMount;
    MutexLock lock(mu_);
    for (;;) {
        ++idle_;
        wake_.wait(lock.native(), [this]() REQUIRES(mu_) { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;  // stopping and nothing left
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

}  // namespace skyfold
