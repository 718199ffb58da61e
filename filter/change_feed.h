// The changes programs make below a connected sync root, as the filter serves their requests:
// what the sync engine learns of local changes without watching (or sending a single request
// through) the mount it serves itself.
//
// The filter's request threads report each change as it happens (never waiting for the
// consumer: a short lock and an eventfd write); one consumer takes them in order. Changes are
// kept only while the feed is open, and at most `capacity` of them: beyond that the waiting
// ones are dropped and the next take says that changes were lost (as an overflowing watch
// queue does), so the consumer looks at the whole tree again. Requests of this process itself
// are never reported (the filter does not report them).
//
// Besides names created, removed, renamed and attributes changed (a pin among them), the feed
// tells when a program opens a file for writing and when the last handle that could write to
// a file is closed: a file whose writer is gone and that nobody opens for writing again is
// completely written.
//
// Threads: report, writerOpened, writerClosed and end from any thread; open and close from any
// thread; readyFd and take from the one consumer thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/thread_annotations.h"

namespace skyfold {

enum class SyncRootChangeKind : std::uint8_t {
    Created,
    Removed,
    AttributesChanged,  // mode, owner, times or extended attributes (the pin among them)
    RenamedFrom,        // always followed by its RenamedTo
    RenamedTo,
    OpenedForWriting,
    ClosedAfterWriting,  // the last handle that could write to the file was closed
};

struct SyncRootChange {
    SyncRootChangeKind kind;
    bool directory = false;
    std::filesystem::path path;  // absolute, below the mount
};

class SyncRootChangeFeed {
public:
    static constexpr std::size_t DefaultCapacity = 1u << 16;

    // `mountPath` is where programs see the items, `tree` where the filter keeps them.
    SyncRootChangeFeed(std::filesystem::path mountPath, std::filesystem::path tree,
                       std::size_t capacity = DefaultCapacity);
    ~SyncRootChangeFeed();
    SyncRootChangeFeed(const SyncRootChangeFeed&) = delete;
    SyncRootChangeFeed& operator=(const SyncRootChangeFeed&) = delete;

    // Producer side. `rel` is the item's path below the mount ("/a/b").
    void report(SyncRootChangeKind kind, const std::string& rel, bool directory = false);
    // A rename: RenamedFrom `from` and RenamedTo `to` together (never split between takes).
    void reportRename(const std::string& from, const std::string& to, bool directory);
    // A program opened the file `inode` for writing / closed such a handle. The last close
    // reports ClosedAfterWriting.
    void writerOpened(ino_t inode, const std::string& rel);
    void writerClosed(ino_t inode, const std::string& rel);
    // The filter stopped: the consumer is woken and takes no more changes.
    void end();

    // Starts keeping changes for the consumer: false when the feed is open already or ended.
    bool open();
    // Stops keeping them and drops what waits.
    void close();

    // Consumer side: readable while changes wait or once the feed has ended.
    int readyFd() const { return eventFd_; }
    struct Taken {
        bool lost = false;   // changes were dropped before these
        bool ended = false;  // the filter stopped
    };
    // Appends the waiting changes to `out` in the order they happened. A folder that arrives
    // by rename is followed by everything it holds (Created, its folders before their
    // content), read from the filter's store.
    Taken take(std::vector<SyncRootChange>& out);

private:
    struct Pending {
        SyncRootChangeKind kind;
        bool directory;
        std::string rel;
    };
    void pushLocked(SyncRootChangeKind kind, const std::string& rel, bool directory) REQUIRES(mu_);
    std::filesystem::path mounted(const std::string& rel) const;

    const std::string mountPrefix_;  // the mount path without a trailing '/'
    const std::string tree_;
    const std::size_t capacity_;
    int eventFd_ = -1;

    Mutex mu_;
    std::deque<Pending> waiting_ GUARDED_BY(mu_);
    std::unordered_map<ino_t, int> writers_ GUARDED_BY(mu_);  // open handles that can write, by file
    bool open_ GUARDED_BY(mu_) = false;
    bool lost_ GUARDED_BY(mu_) = false;
    bool ended_ GUARDED_BY(mu_) = false;
};

}  // namespace skyfold
