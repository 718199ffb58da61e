// What the filter knows about one item of its store, kept in the item's private extended
// attribute "user.skyfold.placeholder" in the backing store, so that it moves with renames
// and survives restarts. One setxattr replaces the whole record: a crash leaves the old
// record or the new one. Items without the attribute are ordinary items.
//
// Not thread-safe by itself: callers serialise read-modify-write of one item (the filter
// uses a striped lock keyed by inode, see StateLocks).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/thread_annotations.h"

namespace skyfold {

// Sorted, disjoint, non-adjacent half-open byte ranges [start, end).
class RangeSet {
public:
    void add(std::int64_t start, std::int64_t end);
    bool covers(std::int64_t start, std::int64_t end) const;
    bool intersects(std::int64_t start, std::int64_t end) const;
    bool empty() const { return ranges_.empty(); }
    void clear() { ranges_.clear(); }
    const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges() const { return ranges_; }

private:
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges_;
};

enum class PinState : std::uint8_t { None = 0, Pinned = 1, Unpinned = 2 };

struct PlaceholderState {
    bool placeholder = false;        // false: an ordinary item (it may still carry a pin)
    bool inSync = false;
    bool populationEnabled = false;  // folders: listing asks the provider first
    bool hydrated = false;           // files: every byte is local
    PinState pin = PinState::None;
    std::string identity;            // identity bytes as given (UTF-16LE with its NUL)
    RangeSet localRanges;            // files that are not hydrated: the bytes already local

    // An identity of no bytes or of a single NUL code unit counts as empty.
    bool hasCloudIdentity() const;
    bool coversRange(std::int64_t start, std::int64_t end) const {
        return hydrated || localRanges.covers(start, end);
    }
};

constexpr const char* kStateAttribute = "user.skyfold.placeholder";

std::string encodePlaceholderState(const PlaceholderState& state);
// nullopt for bytes that are not a record of this format.
std::optional<PlaceholderState> decodePlaceholderState(const std::string& bytes);

// Result of reading an item's record: present (a placeholder or pinned item), absent (an
// ordinary item), or an errno (ENOENT, EIO for a damaged record, ...).
struct StateRead {
    int error = 0;
    bool present = false;
    PlaceholderState state;
};
StateRead readState(int fd);
StateRead readStateAt(const std::string& path);  // does not follow a final symlink
// 0 or an errno. Writing a state that is neither placeholder nor pinned removes the record.
int writeState(int fd, const PlaceholderState& state);
int writeStateAt(const std::string& path, const PlaceholderState& state);

// The size and modification time (nanoseconds since 1970) a file had while it was last in
// sync, kept in the store item's attribute "user.skyfold.synced" (16 bytes, little-endian)
// once local changes clear its in-sync flag: the version of the cloud's content the local
// edit started from. The attribute travels with the item (renames) and is ignored by readers
// of the placeholder record.
struct SyncedVersion {
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
};
constexpr const char* kSyncedVersionAttribute = "user.skyfold.synced";
// 0 or an errno.
int rememberSyncedVersion(int fd, const SyncedVersion& version);
int rememberSyncedVersionAt(const std::string& path, const SyncedVersion& version);
// nullopt when the item has none (or it cannot be read).
std::optional<SyncedVersion> readSyncedVersionAt(const std::string& path);

// A fixed set of mutexes picked by inode number: serialises read-modify-write of one item's
// record without a lock per item.
class StateLocks {
public:
    Mutex& forInode(ino_t inode) { return mutexes_[static_cast<std::size_t>(inode) % mutexes_.size()]; }

private:
    std::array<Mutex, 64> mutexes_;
};

}  // namespace skyfold
