/*
 * Turns the cloud-files filter's sync-root change feed into LocalChangeSource records. open
 * obtains and opens the feed, take maps each feed change to a FileChangeInfo action, and the
 * destructor closes the feed.
 */
#include "sync/feed_change_source.h"

#include "filter/cloud_files.h"
#include "core/wide_path.h"

namespace skyfold {
namespace {

std::uint32_t actionOf(SyncRootChangeKind kind) {
    switch (kind) {
        case SyncRootChangeKind::Created: return FILE_ACTION_ADDED;
        case SyncRootChangeKind::Removed: return FILE_ACTION_REMOVED;
        case SyncRootChangeKind::AttributesChanged: return FILE_ACTION_MODIFIED;
        case SyncRootChangeKind::RenamedFrom: return FILE_ACTION_RENAMED_OLD_NAME;
        case SyncRootChangeKind::RenamedTo: return FILE_ACTION_RENAMED_NEW_NAME;
        case SyncRootChangeKind::OpenedForWriting: return FileOpenedForWriting;
        case SyncRootChangeKind::ClosedAfterWriting: return FileClosedAfterWriting;
    }
    // A kind outside the listed cases becomes ChangesLost, which makes the engine rescan the tree.
    return ChangesLost;
}

}  // namespace

std::unique_ptr<FeedChangeSource> FeedChangeSource::open(const std::filesystem::path& syncRoot) {
    std::shared_ptr<SyncRootChangeFeed> feed = syncRootChangeFeed(syncRoot);
    // nullptr when no feed exists for the root or it cannot be opened.
    if (!feed || !feed->open()) return nullptr;
    return std::make_unique<FeedChangeSource>(std::move(feed), syncRoot);
}

FeedChangeSource::FeedChangeSource(std::shared_ptr<SyncRootChangeFeed> feed, std::filesystem::path syncRoot)
    : feed_(std::move(feed)), syncRoot_(std::move(syncRoot)) {}

FeedChangeSource::~FeedChangeSource() { feed_->close(); }

bool FeedChangeSource::take(std::vector<FileChangeInfo>& batch) {
    std::vector<SyncRootChange> changes;
    const SyncRootChangeFeed::Taken taken = feed_->take(changes);
    // The loss record goes before the changes taken in the same call and carries the sync root's
    // path.
    if (taken.lost) batch.push_back(FileChangeInfo{ChangesLost, pathWide(syncRoot_)});
    for (const SyncRootChange& change : changes) batch.push_back(FileChangeInfo{actionOf(change.kind), pathWide(change.path)});
    // The changes are appended even when the feed reports it has ended; the false return then
    // stops further takes.
    return !taken.ended;
}

}  // namespace skyfold
