/*
 * Runs the watcher's read loop on a thread of its own. poll waits on an eventfd that carries
 * cancellation and on the source's ready descriptor. Write events go straight to the write
 * callback, while other changes collect in held_ until the batch period lets the next batch out.
 * Initialize must come first; the eventfd is made once, reused by every later loop, and closed by
 * the destructor after the join. Each loop's ReadOperation is shared with the caller, who reads
 * its status and error atomically.
 */
#include "sync/directory_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/console.h"

namespace skyfold {
namespace {

bool isWriteEvent(const FileChangeInfo& change) {
    return change.action == FileOpenedForWriting || change.action == FileClosedAfterWriting;
}

}  // namespace

DirectoryWatcher::DirectoryWatcher() = default;

DirectoryWatcher::~DirectoryWatcher() {
    cancel();
    if (reader_.joinable()) reader_.join();
    if (cancelFd_ >= 0) ::close(cancelFd_);
}

void DirectoryWatcher::Initialize(std::unique_ptr<LocalChangeSource> source, Callback batches,
                                  std::chrono::milliseconds batchPeriod, Callback writes) {
    // A thread not yet joined, even a finished one, blocks re-initialisation, since the loop reads
    // source_ and the callbacks without a lock.
    if (reader_.joinable()) throw std::logic_error("watcher already reading");
    if (!source) {
        throw WatcherError("the sync root is not connected", hresultFromWin32(ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING));
    }
    if (cancelFd_ < 0) {
        // Non-blocking, so the drain loops end at EAGAIN once the counter is zero instead of
        // blocking.
        cancelFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (cancelFd_ < 0) throw WatcherError("eventfd", hresultFromErrno(errno));
    }
    source_ = std::move(source);
    batches_ = std::move(batches);
    writes_ = std::move(writes);
    batchPeriod_ = batchPeriod;
    held_.clear();
    nextBatch_ = {};
}

std::shared_ptr<const DirectoryWatcher::ReadOperation> DirectoryWatcher::ReadChangesAsync() {
    if (!source_) throw std::logic_error("watcher not initialised");
    {
        MutexLock lock(currentMu_);
        if (current_ && current_->status() == Status::Running) throw std::logic_error("a read loop is running");
    }
    // Assigning to a joinable std::thread calls std::terminate, so the previous loop's thread is
    // joined first.
    if (reader_.joinable()) reader_.join();
    // A cancellation aimed at the previous loop must not end this one.
    std::uint64_t drained = 0;
    while (::read(cancelFd_, &drained, sizeof drained) > 0) {
    }
    auto op = std::make_shared<ReadOperation>();
    {
        MutexLock lock(currentMu_);
        current_ = op;
    }
    reader_ = std::thread([this, op] { readLoop(op); });
    return op;
}

bool DirectoryWatcher::cancel() {
    MutexLock lock(currentMu_);
    // The check is made under currentMu_, so a loop whose status has left Running gets no write
    // and the call returns false.
    if (!current_ || current_->status() != Status::Running || cancelFd_ < 0) return false;
    const std::uint64_t one = 1;
    return ::write(cancelFd_, &one, sizeof one) == sizeof one;
}

void DirectoryWatcher::readLoop(std::shared_ptr<ReadOperation> op) {
    using Clock = std::chrono::steady_clock;
    auto fail = [&](HRESULT hr) {
        op->error_ = hr;
        op->status_ = Status::Failed;
    };
    bool ended = false;
    for (;;) {
        // With nothing held, -1 blocks until a descriptor is ready. Otherwise the wait runs until
        // nextBatch_, rounded up and clamped to 0..60000 ms: 1.2 ms left gives 2, and a batch
        // already due gives 0.
        int timeoutMs = -1;
        if (!held_.empty()) {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextBatch_ - Clock::now()).count();
            timeoutMs = static_cast<int>(std::clamp<std::int64_t>(wait, 0, 60000));
        }
        pollfd fds[2] = {{cancelFd_, POLLIN, 0}, {source_->readyFd(), POLLIN, 0}};
        // Once the source has ended, only the cancel descriptor is polled, because the source's
        // descriptor would keep reporting readable.
        const int ready = ::poll(fds, ended ? 1 : 2, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            fail(hresultFromErrno(errno));
            return;
        }
        // Cancellation is checked before the source, so it wins when both are ready.
        if (fds[0].revents & POLLIN) {
            std::uint64_t value = 0;
            while (::read(cancelFd_, &value, sizeof value) > 0) {
            }
            consolePrintf(L"watcher exiting\n");
            op->status_ = Status::Completed;
            return;
        }
        try {
            if (!ended && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) {
                std::vector<FileChangeInfo> fresh;
                // Changes returned by the call that reports the end are still sorted and
                // delivered.
                ended = !source_->take(fresh);
                std::vector<FileChangeInfo> writes;
                for (FileChangeInfo& change : fresh) {
                    if (writes_ && isWriteEvent(change)) writes.push_back(std::move(change));
                    else held_.push_back(std::move(change));
                }
                if (!writes.empty()) writes_(writes);
            }
            // nextBatch_ starts in the past, so the first batch goes at once; a zero period
            // flushes on every wake.
            if (!held_.empty() && Clock::now() >= nextBatch_) {
                nextBatch_ = Clock::now() + batchPeriod_;
                std::vector<FileChangeInfo> batch;
                batch.swap(held_);
                if (batches_) batches_(batch);
            }
        } catch (...) {
            fail(E_FAIL);
            return;
        }
        // After the source ends, the loop keeps waking on the batch timer until the last held
        // changes are flushed.
        if (ended && held_.empty()) {
            fail(hresultFromWin32(ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING));
            return;
        }
    }
}

}  // namespace skyfold
