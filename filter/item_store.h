// The store behind a connected sync root: everything the filter keeps about an item — its
// record (placeholder or not, identity, in-sync, population, local ranges, pin, and the version
// local edits started from), its name in its folder, and its content. Items are named by their
// path below the sync root: "/" is the root, "/a/b" an item below it.
//
// Two implementations: DiskItemStore (disk_item_store.h), the folder tree the filter mounts
// over, whose records are the items' extended attributes; and MemoryItemStore
// (memory_item_store.h), the same behaviour held in memory, where tests put a full disk, a
// failing call or a crash between two steps.
//
// Contract:
//  - Thread-safe: FUSE workers, callback threads and the provider's threads call at once.
//    Read-modify-write of one item's record is serialised by the caller (StateLocks).
//  - Errors are errno values: 0 or the errno (ENOENT, EEXIST, ENOTEMPTY, ENOSPC, EIO, ...);
//    nothing throws except std::bad_alloc.
//  - Content is reached through a real file descriptor (open()): reads, and the kernel's
//    splice of a read reply, work on it as on any file; writes that change the store go
//    through write() so that a store can refuse them.
//  - Every change is whole or absent after a crash: a record replaced is the old one or the
//    new one, an entry created appears complete with its record or not at all, a rename has
//    happened or not.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "filter/placeholder_state.h"
#include "platform/unique_fd.h"

namespace skyfold {

// One entry of a folder: its name, inode and type (S_IFREG, S_IFDIR, S_IFLNK, ...).
struct StoreEntry {
    std::string name;
    ino_t inode = 0;
    mode_t type = 0;
};

// An entry made complete in one step (create()).
struct NewStoreItem {
    bool folder = false;
    mode_t mode = 0;           // permission bits; 0 for 0644 (files) or 0755 (folders)
    std::int64_t size = 0;     // files: the size, its bytes not local (a sparse file)
    std::optional<timespec> modified;  // else the time of creation
    PlaceholderState record;   // written with the entry (none for an ordinary item)
};

class ItemStore {
public:
    virtual ~ItemStore() = default;

    // ---- names ----
    // As lstat: a final link is not followed.
    virtual int status(const std::string& rel, struct stat* st) = 0;
    // The entries of a folder, without "." and "..", in no particular order.
    virtual int list(const std::string& folder, std::vector<StoreEntry>* entries) = 0;
    // Makes the entry `rel` complete with its record: EEXIST when the name is taken (nothing
    // changed), ENOENT when the folder is missing.
    virtual int create(const std::string& rel, const NewStoreItem& item) = 0;
    // renameat2 flags: 0 (replace a file, or an empty folder by a folder), RENAME_NOREPLACE.
    // The record moves with the item.
    virtual int rename(const std::string& from, const std::string& to, unsigned int flags) = 0;
    // Removes a file, a link or an empty folder (ENOTEMPTY otherwise).
    virtual int remove(const std::string& rel) = 0;
    // Moves the item, with all a folder holds, out of the store to `destination` (a path on
    // disk outside it, whose folder exists and where nothing is): the records stay behind.
    virtual int moveOut(const std::string& rel, const std::string& destination) = 0;
    // The target of the link `rel` (EINVAL when it is no link).
    virtual int readLink(const std::string& rel, std::string* target) = 0;
    // Sets the modification time (the access time is kept).
    virtual int setModified(const std::string& rel, const timespec& modified) = 0;

    // ---- records ----
    // present false: an ordinary item.
    virtual StateRead readRecord(const std::string& rel) = 0;
    virtual StateRead readRecord(int fd) = 0;
    // A record that is neither a placeholder nor pinned removes it.
    virtual int writeRecord(const std::string& rel, const PlaceholderState& state) = 0;
    virtual int writeRecord(int fd, const PlaceholderState& state) = 0;
    // The size and modification time the file had while last in sync (see SyncedVersion).
    virtual std::optional<SyncedVersion> syncedVersion(const std::string& rel) = 0;
    virtual int rememberSyncedVersion(const std::string& rel, const SyncedVersion& version) = 0;
    virtual int rememberSyncedVersion(int fd, const SyncedVersion& version) = 0;

    // ---- content ----
    // A descriptor of the item: O_RDONLY or O_RDWR (files), O_RDONLY | O_DIRECTORY (folders).
    // A final link is not followed (ELOOP). Invalid with *error set on failure.
    virtual UniqueFd open(const std::string& rel, int flags, int* error) = 0;
    // pwrite on a descriptor from open(): the count written, or -1 with errno set.
    virtual ssize_t write(int fd, const void* data, std::size_t size, off_t offset) = 0;
    // Makes the content written so far durable (fdatasync). 0 or -1 with errno set.
    virtual int flush(int fd) = 0;
};

}  // namespace skyfold
