/*
 * Runs one download on its own thread and publishes the byte count as it grows, so a single waiter
 * can follow the staging file. All shared state sits under mu_. changed_ wakes the waiter on the
 * progress it asked for and when the download ends.
 */
#include "provider/staged_download.h"

#include <stdexcept>

#include "cloud/cloud_api.h"
#include "cloud/http_client.h"

namespace skyfold {

StagedDownload::StagedDownload(CloudApi& cloud, SyncActivity& activity, std::wstring transferKey, std::string url,
                               std::wstring stagingPath)
    : transferKey_(std::move(transferKey)),
      cloud_(cloud),
      activity_(activity),
      thread_([this, url = std::move(url), stagingPath = std::move(stagingPath)] { run(url, stagingPath); }) {}

StagedDownload::~StagedDownload() {
    // Cancelling first keeps the join from waiting out a whole download; destroying a joinable
    // std::thread would terminate the process.
    cancel();
    if (thread_.joinable()) thread_.join();
}

void StagedDownload::cancel() noexcept {
    // Because this runs under mu_, run either sees the flag before it takes a client or has
    // already stored client_, so cancel cannot fall between the two.
    MutexLock lock(mu_);
    cancelled_ = true;
    if (client_) client_->cancel();  // the transfer ends at its next progress call
}

void StagedDownload::run(const std::string& url, const std::wstring& stagingPath) {
    std::exception_ptr failure;
    {
        SyncActivity::HydrationScope active(activity_);
        try {
            std::shared_ptr<HttpClient> client;
            {
                MutexLock lock(mu_);
                if (cancelled_) throw std::runtime_error("download cancelled");
                // Copied into a local so the transfer runs without holding mu_ while cancel() can
                // still reach client_.
                client = client_ = cloud_.transferClient(transferKey_);
            }
            client->downloadToFile(url, stagingPath, [this](std::uint64_t bytes) {
                bool wake = false;
                {
                    MutexLock lock(mu_);
                    written_ = bytes;
                    // wanted_ is UINT64_MAX when there is no waiter or the waiter wants the end,
                    // so only the end wakes them. For a waiter on 4096 bytes, a report of 5000
                    // wakes it.
                    wake = bytes >= wanted_;  // only a waiter whose bytes are now there
                }
                if (wake) changed_.notify_all();
            });
        } catch (...) {
            failure = std::current_exception();
        }
        // Released whether or not the download failed, before the activity bit is cleared at the
        // end of the scope.
        cloud_.releaseTransferClient(transferKey_);
    }
    {
        MutexLock lock(mu_);
        client_.reset();
        failure_ = failure;
        // ended_ and failure_ are set together under the lock, so a waiter that wakes on ended_
        // also sees the failure.
        ended_ = true;
    }
    changed_.notify_all();
}

std::uint64_t StagedDownload::waitFor(std::uint64_t bytes, bool toTheEnd) {
    MutexLock lock(mu_);
    wanted_ = toTheEnd ? UINT64_MAX : bytes;
    changed_.wait(lock.native(), [&]() REQUIRES(mu_) { return ended_ || (!toTheEnd && written_ >= bytes); });
    // Reset so that later progress wakes nobody; the result may be below `bytes` when the download
    // ended early.
    wanted_ = UINT64_MAX;
    return written_;
}

std::exception_ptr StagedDownload::failure() const {
    MutexLock lock(mu_);
    return failure_;
}

}  // namespace skyfold
