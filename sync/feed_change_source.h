// The engine's source of local changes in the client: the feed of the cloud-files filter that
// serves the sync root (what programs change through the mount, reported as the filter
// serves their requests). Opens the feed when made and closes it when destroyed.
// Threads: one consumer (see LocalChangeSource).
#pragma once

#include <filesystem>
#include <memory>

#include "filter/change_feed.h"
#include "sync/local_change_source.h"

namespace skyfold {

class FeedChangeSource : public LocalChangeSource {
public:
    // nullptr when no sync root is connected at `syncRoot`, or its feed has a consumer already.
    static std::unique_ptr<FeedChangeSource> open(const std::filesystem::path& syncRoot);
    FeedChangeSource(std::shared_ptr<SyncRootChangeFeed> feed, std::filesystem::path syncRoot);
    ~FeedChangeSource() override;

    int readyFd() const override { return feed_->readyFd(); }
    bool take(std::vector<FileChangeInfo>& batch) override;

private:
    const std::shared_ptr<SyncRootChangeFeed> feed_;
    const std::filesystem::path syncRoot_;
};

}  // namespace skyfold
