/*
 * Producers queue Pending changes under mu_ through pushLocked and write the eventfd to wake the
 * consumer. take clears that counter, swaps out the queue, turns each relative path into a path
 * below the mount, and expands a folder renamed in by walking the filter's store. open, close and
 * end decide whether anything is kept, and an overflow replaces the queue with the lost flag.
 */
#include "filter/change_feed.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <system_error>

namespace skyfold {

namespace {

// Strips every trailing '/': "/mnt/r//" gives "/mnt/r", and "/" gives "", which mounted() turns
// back into "/".
std::string withoutTrailingSlash(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

SyncRootChangeFeed::SyncRootChangeFeed(std::filesystem::path mountPath, std::filesystem::path tree,
                                       std::size_t capacity)
    : mountPrefix_(withoutTrailingSlash(mountPath.lexically_normal().string())),
      tree_(withoutTrailingSlash(tree.lexically_normal().string())),
      capacity_(capacity == 0 ? 1 : capacity),
      eventFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (eventFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

SyncRootChangeFeed::~SyncRootChangeFeed() { ::close(eventFd_); }

void SyncRootChangeFeed::pushLocked(SyncRootChangeKind kind, const std::string& rel, bool directory) {
    if (!open_ || ended_) return;
    // With capacity 3 and 3 waiting, a fourth change clears all of them, itself included; the
    // eventfd is still written so the consumer wakes and sees lost.
    if (waiting_.size() >= capacity_) {
        // The consumer is behind: what waits is dropped and it looks at the whole tree instead.
        waiting_.clear();
        lost_ = true;
    } else {
        waiting_.push_back(Pending{kind, directory, rel});
    }
    const std::uint64_t one = 1;
    (void)!::write(eventFd_, &one, sizeof one);
}

void SyncRootChangeFeed::report(SyncRootChangeKind kind, const std::string& rel, bool directory) {
    if (rel.empty()) return;
    MutexLock lock(mu_);
    pushLocked(kind, rel, directory);
}

void SyncRootChangeFeed::reportRename(const std::string& from, const std::string& to, bool directory) {
    if (from.empty() || to.empty()) return;
    MutexLock lock(mu_);
    // Dropped both or kept both: room for the pair or a loss.
    if (waiting_.size() + 2 > capacity_) {
        waiting_.clear();
        lost_ = open_ && !ended_;
    }
    pushLocked(SyncRootChangeKind::RenamedFrom, from, directory);
    pushLocked(SyncRootChangeKind::RenamedTo, to, directory);
}

void SyncRootChangeFeed::writerOpened(ino_t inode, const std::string& rel) {
    MutexLock lock(mu_);
    ++writers_[inode];
    if (!rel.empty()) pushLocked(SyncRootChangeKind::OpenedForWriting, rel, false);
}

void SyncRootChangeFeed::writerClosed(ino_t inode, const std::string& rel) {
    MutexLock lock(mu_);
    auto it = writers_.find(inode);
    // Two opens of one inode count 2: the first close leaves 1 and reports nothing, the second
    // erases the entry and reports; a close with no recorded open reports too.
    if (it != writers_.end() && --it->second > 0) return;  // another writer still holds it
    if (it != writers_.end()) writers_.erase(it);
    if (!rel.empty()) pushLocked(SyncRootChangeKind::ClosedAfterWriting, rel, false);
}

void SyncRootChangeFeed::end() {
    MutexLock lock(mu_);
    ended_ = true;
    // The eventfd is written even when the feed is closed, so a polling consumer wakes and sees
    // ended.
    waiting_.clear();
    const std::uint64_t one = 1;
    (void)!::write(eventFd_, &one, sizeof one);
}

bool SyncRootChangeFeed::open() {
    MutexLock lock(mu_);
    if (open_ || ended_) return false;
    open_ = true;
    lost_ = false;
    return true;
}

void SyncRootChangeFeed::close() {
    MutexLock lock(mu_);
    open_ = false;
    lost_ = false;
    waiting_.clear();
}

std::filesystem::path SyncRootChangeFeed::mounted(const std::string& rel) const {
    // With prefix "/mnt/r", "/a/b" gives "/mnt/r/a/b" and "/" gives "/mnt/r"; a mount at "/" has
    // an empty prefix, and "/" then stays "/".
    return std::filesystem::path(rel == "/" ? (mountPrefix_.empty() ? "/" : mountPrefix_) : mountPrefix_ + rel);
}

SyncRootChangeFeed::Taken SyncRootChangeFeed::take(std::vector<SyncRootChange>& out) {
    Taken taken;
    std::deque<Pending> batch;
    {
        MutexLock lock(mu_);
        std::uint64_t count = 0;
        // The counter is cleared under the lock before the swap, so a change pushed once the lock
        // is released writes the eventfd again and is not missed.
        while (::read(eventFd_, &count, sizeof count) > 0) {
        }
        batch.swap(waiting_);
        taken.lost = lost_;
        taken.ended = ended_;
        lost_ = false;
        if (ended_) {
            // Still readable, so that a consumer polling it notices the end again.
            const std::uint64_t one = 1;
            (void)!::write(eventFd_, &one, sizeof one);
        }
    }
    for (Pending& p : batch) {
        out.push_back(SyncRootChange{p.kind, p.directory, mounted(p.rel)});
        if (p.kind != SyncRootChangeKind::RenamedTo || !p.directory) continue;
        // What a folder moved in holds made no changes of its own here: it is reported as
        // created, read where the filter keeps it (never through the mount).
        const std::filesystem::path stored(tree_ + p.rel);
        std::error_code ec;
        std::filesystem::recursive_directory_iterator it(stored, std::filesystem::directory_options::none, ec);
        for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code typeError;
            const bool folder = it->is_directory(typeError) && !it->is_symlink(typeError);
            out.push_back(SyncRootChange{SyncRootChangeKind::Created, folder,
                                         mounted(p.rel + "/" + it->path().lexically_relative(stored).string())});
        }
    }
    return taken;
}

}  // namespace skyfold
