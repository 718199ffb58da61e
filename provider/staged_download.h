// One object download into a staging file that readers follow while it runs: the download
// goes on its own thread, and waitFor() lets the hydration hand each chunk to the filter as
// soon as its bytes are in the file, instead of after the whole object has arrived.
//
// Contract:
//  - The constructor starts the download at once on a thread of its own, on the transfer
//    client of `transferKey`; when the download ends (either way) the client is released.
//  - While the download runs it keeps the HydrationActive bit of the activity set.
//  - waitFor(), cancel() and the accessors may be called from any thread. cancel() ends a
//    running download within about a second (it then fails as cancelled); the destructor
//    cancels a download still running and joins its thread; neither throws.
//  - A failure (transport, status other than 2xx, body shorter than announced, disk) is kept
//    and given by failure(); bytes already reported stay valid: they are the object's own
//    bytes, in order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/sync_activity.h"
#include "platform/thread_annotations.h"

namespace skyfold {

class CloudApi;
class HttpClient;

class StagedDownload {
public:
    StagedDownload(CloudApi& cloud, SyncActivity& activity, std::wstring transferKey, std::string url,
                   std::wstring stagingPath);
    ~StagedDownload();
    StagedDownload(const StagedDownload&) = delete;
    StagedDownload& operator=(const StagedDownload&) = delete;

    // Blocks until the staging file holds at least `bytes` bytes or the download has ended;
    // with `toTheEnd`, until the download has ended. Returns the bytes the file holds then.
    // One waiter at a time (the hydration's chain of reads).
    std::uint64_t waitFor(std::uint64_t bytes, bool toTheEnd = false);

    // What ended the download, or null while it runs or when it succeeded.
    std::exception_ptr failure() const;

    void cancel() noexcept;

private:
    void run(const std::string& url, const std::wstring& stagingPath);

    std::wstring transferKey_;
    CloudApi& cloud_;
    SyncActivity& activity_;
    mutable Mutex mu_;
    std::condition_variable changed_;
    std::uint64_t written_ GUARDED_BY(mu_) = 0;
    std::uint64_t wanted_ GUARDED_BY(mu_) = UINT64_MAX;  // what the waiter waits for
    bool ended_ GUARDED_BY(mu_) = false;
    std::exception_ptr failure_ GUARDED_BY(mu_);
    bool cancelled_ GUARDED_BY(mu_) = false;
    std::shared_ptr<HttpClient> client_ GUARDED_BY(mu_);  // set while the transfer runs
    std::thread thread_;            // last member: starts once the rest is in place
};

}  // namespace skyfold
