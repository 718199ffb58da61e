/*
 * Implements the item store in memory: a tree of Nodes under root_, each backed by its own memfd,
 * whose inode also indexes the node in byInode_ so that calls given a descriptor (readRecord(fd),
 * writeRecord(fd), write, flush) find their node through fstat. Each public method holds mu_ for
 * all of its work. Every change first passes admitLocked, which applies failNext faults and counts
 * towards crashAfter, and only then changes the tree, so a refused change leaves the tree as it
 * was. restart() deep-copies the tree into a new store with new memfds, so descriptors from the
 * old store do not reach the copy.
 */
#include "filter/memory_item_store.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "filter/disk_item_store.h"

namespace skyfold {

// One item. Its memory file holds a file's content and, for every item, the inode number,
// the times and the size that status() reports.
struct MemoryItemStore::Node {
    bool folder = false;
    mode_t mode = 0;
    // A memfd for every item; for a folder it holds no content and only supplies the inode and
    // times.
    UniqueFd memory;
    // The memfd's st_ino: the key in byInode_ and the inode that list() reports.
    ino_t inode = 0;
    // Set only for a placeholder or pinned record; empty means an ordinary item.
    std::optional<PlaceholderState> record;
    std::optional<SyncedVersion> synced;
    // Filled only for folders; a std::map, so list() returns names in sorted order.
    std::map<std::string, NodePtr> children;
};

namespace {

// Splits on '/' after the leading one: "/a/b" gives {"a", "b"}, and "/" gives nothing, so
// findLocked stops at the root.
std::vector<std::string> partsOf(const std::string& rel) {
    std::vector<std::string> parts;
    std::size_t at = 1;
    while (at < rel.size()) {
        std::size_t end = rel.find('/', at);
        if (end == std::string::npos) end = rel.size();
        parts.push_back(rel.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

// "/a/b" gives "/a"; "/a" has its only slash at 0 and gives "/".
std::string parentName(const std::string& rel) {
    const auto slash = rel.rfind('/');
    return slash == 0 ? "/" : rel.substr(0, slash);
}

// "/a/b" gives "b".
std::string leafName(const std::string& rel) { return rel.substr(rel.rfind('/') + 1); }

// A folder's entries changed: its modification time is now, as on disk.
void touch(int memory) {
    // UTIME_OMIT keeps the access time and UTIME_NOW sets the modification time; a failure is
    // ignored.
    const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    ::futimens(memory, times);
}

// Turns a held record into a StateRead; with no record, present stays false.
StateRead recordOf(const std::optional<PlaceholderState>& record) {
    StateRead read;
    if (record) {
        read.present = true;
        read.state = *record;
    }
    return read;
}

}  // namespace

// The root is made under the lock and indexed like any node; a failing fstat is reported as
// bad_alloc, the only exception the store throws.
MemoryItemStore::MemoryItemStore() {
    MutexLock lock(mu_);
    root_ = makeNode(true, 0755);
    byInode_[root_->inode] = root_;
    struct stat st {};
    if (::fstat(root_->memory.get(), &st) != 0) throw std::bad_alloc();
    // Taken from the root's memfd; byDescriptorLocked compares every descriptor's device against
    // it.
    device_ = st.st_dev;
}

MemoryItemStore::~MemoryItemStore() = default;

// A mode of 0 picks 0755 for folders and 0644 for files; a memfd that cannot be made or examined
// throws bad_alloc.
MemoryItemStore::NodePtr MemoryItemStore::makeNode(bool folder, mode_t mode) {
    auto node = std::make_shared<Node>();
    node->folder = folder;
    node->mode = mode != 0 ? mode : (folder ? 0755 : 0644);
    node->memory.reset(::memfd_create("skyfold-item", MFD_CLOEXEC));
    if (!node->memory.valid()) throw std::bad_alloc();
    struct stat st {};
    if (::fstat(node->memory.get(), &st) != 0) throw std::bad_alloc();
    node->inode = st.st_ino;
    return node;
}

// Replaces any fault set earlier for the same call.
void MemoryItemStore::failNext(Call call, int error, int count) {
    MutexLock lock(mu_);
    failures_[call] = {error, count};
}

void MemoryItemStore::setCapacity(std::int64_t bytes) {
    MutexLock lock(mu_);
    capacity_ = bytes;
}

void MemoryItemStore::crashAfter(int changes) {
    MutexLock lock(mu_);
    changesBeforeCrash_ = changes;
}

// Order matters: after a crash everything fails with EIO; an injected fault is counted down and
// returned without counting towards the crash; then a counter at 0 makes this change the crash.
// With crashAfter(2) the counter goes 2 to 1 to 0 on two passing changes, the third sets crashed_
// and fails, and so do all later ones. At -1 the counter is never touched.
int MemoryItemStore::admitLocked(Call call) {
    if (crashed_) return EIO;
    auto failure = failures_.find(call);
    if (failure != failures_.end() && failure->second.second > 0) {
        --failure->second.second;
        return failure->second.first;
    }
    if (changesBeforeCrash_ == 0) {
        crashed_ = true;
        return EIO;
    }
    if (changesBeforeCrash_ > 0) --changesBeforeCrash_;
    return 0;
}

// Null for an invalid name, a missing part, or a part below a file.
MemoryItemStore::Node* MemoryItemStore::findLocked(const std::string& rel) {
    if (!validStoreName(rel)) return nullptr;
    Node* node = root_.get();
    for (const std::string& part : partsOf(rel)) {
        if (!node->folder) return nullptr;
        auto it = node->children.find(part);
        if (it == node->children.end()) return nullptr;
        node = it->second.get();
    }
    return node;
}

MemoryItemStore::Node* MemoryItemStore::byDescriptorLocked(int fd) {
    struct stat st {};
    // The device check keeps a descriptor of some other file whose inode number matches a node's
    // from being taken for that node.
    if (::fstat(fd, &st) != 0 || st.st_dev != device_) return nullptr;  // not a descriptor of this store
    auto it = byInode_.find(st.st_ino);
    if (it == byInode_.end()) return nullptr;
    NodePtr node = it->second.lock();
    return node.get();  // the tree (or an open descriptor's entry) keeps it
}

// Counts allocated blocks (st_blocks * 512), not sizes, so a sparse size from create() costs
// nothing until written; expired byInode_ entries are skipped.
std::int64_t MemoryItemStore::contentBytesLocked() {
    std::int64_t total = 0;
    for (const auto& [inode, weak] : byInode_) {
        NodePtr node = weak.lock();
        struct stat st {};
        if (node && !node->folder && ::fstat(node->memory.get(), &st) == 0) total += static_cast<std::int64_t>(st.st_blocks) * 512;
    }
    return total;
}

int MemoryItemStore::status(const std::string& rel, struct stat* st) {
    MutexLock lock(mu_);
    Node* node = findLocked(rel);
    // EINVAL only for a name validStoreName rejects; a valid missing name gives ENOENT.
    if (node == nullptr) return validStoreName(rel) ? ENOENT : EINVAL;
    // fstat supplies inode, times, size and blocks; mode, link count and a folder's size are then
    // set from the node.
    if (::fstat(node->memory.get(), st) != 0) return errno;
    st->st_mode = (node->folder ? S_IFDIR : S_IFREG) | node->mode;
    st->st_nlink = node->folder ? 2 : 1;
    if (node->folder) st->st_size = 4096;
    return 0;
}

int MemoryItemStore::list(const std::string& folder, std::vector<StoreEntry>* entries) {
    MutexLock lock(mu_);
    Node* node = findLocked(folder);
    if (node == nullptr) return ENOENT;
    if (!node->folder) return ENOTDIR;
    entries->clear();
    for (const auto& [name, child] : node->children)
        entries->push_back(StoreEntry{name, child->inode, static_cast<mode_t>(child->folder ? S_IFDIR : S_IFREG)});
    return 0;
}

// The node is built before the lock is taken; when the name turns out taken, it is simply dropped.
// The checks run before admitLocked, so faults and the crash count only touch a create that would
// otherwise succeed.
int MemoryItemStore::create(const std::string& rel, const NewStoreItem& item) {
    if (!validStoreName(rel) || rel == "/" || item.size < 0) return EINVAL;
    NodePtr node = makeNode(item.folder, item.mode);
    // ftruncate gives the file its size as a hole, with no bytes held.
    if (!item.folder && ::ftruncate(node->memory.get(), item.size) != 0) return errno;
    if (item.modified) {
        const timespec times[2] = {{0, UTIME_OMIT}, *item.modified};
        ::futimens(node->memory.get(), times);
    }
    // Same rule as writeRecord: a record that is neither a placeholder nor pinned is not stored.
    if (item.record.placeholder || item.record.pin != PinState::None) node->record = item.record;
    MutexLock lock(mu_);
    Node* parent = findLocked(parentName(rel));
    if (parent == nullptr) return ENOENT;
    if (!parent->folder) return ENOTDIR;
    if (parent->children.count(leafName(rel)) != 0) return EEXIST;
    if (int err = admitLocked(Call::Create)) return err;
    byInode_[node->inode] = node;
    parent->children.emplace(leafName(rel), std::move(node));
    touch(parent->memory.get());
    return 0;
}

int MemoryItemStore::rename(const std::string& from, const std::string& to, unsigned int flags) {
    // The root can be neither moved nor replaced.
    if (!validStoreName(from) || !validStoreName(to) || from == "/" || to == "/") return EINVAL;
    // Only RENAME_NOREPLACE is accepted; any other renameat2 flag is EINVAL.
    if ((flags & ~RENAME_NOREPLACE) != 0) return EINVAL;
    MutexLock lock(mu_);
    Node* source = findLocked(from);
    Node* fromParent = findLocked(parentName(from));
    Node* toParent = findLocked(parentName(to));
    if (source == nullptr || fromParent == nullptr) return ENOENT;
    if (toParent == nullptr) return ENOENT;
    if (!toParent->folder) return ENOTDIR;
    // Checked before admitLocked, so a rename onto itself is no change and does not count towards
    // a crash.
    if (from == to) return 0;
    // With from "/a", a target "/a/b" matches "/a/" and is refused, while "/ab" does not match.
    if (to.compare(0, from.size() + 1, from + "/") == 0) return EINVAL;  // into itself
    // The same checks as rename(2): the kinds must agree and a replaced folder must be empty.
    if (Node* target = findLocked(to)) {
        if (flags & RENAME_NOREPLACE) return EEXIST;
        if (target->folder && !source->folder) return EISDIR;
        if (!target->folder && source->folder) return ENOTDIR;
        if (target->folder && !target->children.empty()) return ENOTEMPTY;
    }
    if (int err = admitLocked(Call::Rename)) return err;
    // Copied out before the erase so the node stays alive while it moves.
    NodePtr moving = fromParent->children[leafName(from)];
    fromParent->children.erase(leafName(from));
    auto replaced = toParent->children.find(leafName(to));
    if (replaced != toParent->children.end()) {
        // The replaced node leaves the index; as a folder it held nothing, so no descendants are
        // left indexed.
        byInode_.erase(replaced->second->inode);
        replaced->second = std::move(moving);
    } else {
        toParent->children.emplace(leafName(to), std::move(moving));
    }
    // Both parents are touched, once each or twice when they are the same folder.
    touch(fromParent->memory.get());
    touch(toParent->memory.get());
    return 0;
}

int MemoryItemStore::remove(const std::string& rel) {
    if (!validStoreName(rel) || rel == "/") return EINVAL;
    MutexLock lock(mu_);
    Node* node = findLocked(rel);
    Node* parent = findLocked(parentName(rel));
    if (node == nullptr || parent == nullptr) return ENOENT;
    if (node->folder && !node->children.empty()) return ENOTEMPTY;
    if (int err = admitLocked(Call::Remove)) return err;
    // Descriptors already open on the memfd still read, but byDescriptorLocked no longer finds the
    // node, so write and record calls on them give EBADF.
    byInode_.erase(node->inode);
    parent->children.erase(leafName(rel));
    touch(parent->memory.get());
    return 0;
}

namespace {

// Writes `node` and what it holds at `destination` on disk: 0 or an errno.
template <typename Node>
int writeOut(const Node& node, const std::string& destination) {
    struct stat st {};
    // The node's times and size are read before writing, and the times are put on the destination
    // last, after its children were made inside it.
    if (::fstat(node.memory.get(), &st) != 0) return errno;
    if (node.folder) {
        if (::mkdir(destination.c_str(), node.mode) != 0) return errno;
        for (const auto& [name, child] : node.children)
            if (int err = writeOut(*child, destination + "/" + name)) return err;
    } else {
        // O_EXCL makes an existing destination fail with EEXIST.
        UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, node.mode));
        if (!out.valid()) return errno;
        std::vector<char> block(65536);
        // Copies up to the size in 64 KiB blocks; holes read as zeros and are written out as
        // zeros.
        for (off_t at = 0; at < st.st_size;) {
            const ssize_t n = ::pread(node.memory.get(), block.data(), block.size(), at);
            if (n < 0) return errno;
            if (n == 0) break;
            if (!writeAll(out.get(), block.data(), static_cast<std::size_t>(n))) return errno;
            at += n;
        }
    }
    // The result of utimensat is ignored; records and synced versions are not written anywhere.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, destination.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return 0;
}

}  // namespace

int MemoryItemStore::moveOut(const std::string& rel, const std::string& destination) {
    if (!validStoreName(rel) || rel == "/") return EINVAL;
    MutexLock lock(mu_);
    Node* node = findLocked(rel);
    Node* parent = findLocked(parentName(rel));
    if (node == nullptr || parent == nullptr) return ENOENT;
    // Admitted as Call::Remove, so failNext(Remove) also fails moveOut; the change is counted even
    // if the copy then fails.
    if (int err = admitLocked(Call::Remove)) return err;
    // A partial copy is removed and the store is left unchanged.
    if (int err = writeOut(*node, destination)) {
        std::error_code ignored;
        std::filesystem::remove_all(destination, ignored);
        return err;
    }
    // Only the top node leaves the index; its descendants' entries expire once the subtree is
    // dropped.
    byInode_.erase(node->inode);
    parent->children.erase(leafName(rel));
    touch(parent->memory.get());
    return 0;
}

int MemoryItemStore::readLink(const std::string& rel, std::string*) {
    MutexLock lock(mu_);
    // Any existing item gives EINVAL; a missing or invalid name gives ENOENT.
    return findLocked(rel) != nullptr ? EINVAL : ENOENT;  // holds no links
}

int MemoryItemStore::setModified(const std::string& rel, const timespec& modified) {
    MutexLock lock(mu_);
    Node* node = findLocked(rel);
    if (node == nullptr) return ENOENT;
    // The access time is kept through UTIME_OMIT.
    if (int err = admitLocked(Call::SetModified)) return err;
    const timespec times[2] = {{0, UTIME_OMIT}, modified};
    return ::futimens(node->memory.get(), times) == 0 ? 0 : errno;
}

StateRead MemoryItemStore::readRecord(const std::string& rel) {
    MutexLock lock(mu_);
    Node* node = findLocked(rel);
    // Reads are never admitted, so they work even after a crash or with faults set.
    if (node == nullptr) return StateRead{ENOENT, false, {}};
    return recordOf(node->record);
}

StateRead MemoryItemStore::readRecord(int fd) {
    MutexLock lock(mu_);
    Node* node = byDescriptorLocked(fd);
    if (node == nullptr) return StateRead{EBADF, false, {}};
    return recordOf(node->record);
}

int MemoryItemStore::writeRecord(const std::string& rel, const PlaceholderState& state) {
    MutexLock lock(mu_);
    Node* node = findLocked(rel);
    if (node == nullptr) return ENOENT;
    if (int err = admitLocked(Call::WriteRecord)) return err;
    // A record that is neither a placeholder nor pinned clears the stored one.
    if (state.placeholder || state.pin != PinState::None) node->record = state; else node->record.reset();
    return 0;
}

int MemoryItemStore::writeRecord(int fd, const PlaceholderState& state) {
    MutexLock lock(mu_);
    Node* node = byDescriptorLocked(fd);
    if (node == nullptr) return EBADF;
    if (int err = admitLocked(Call::WriteRecord)) return err;
    if (state.placeholder || state.pin != PinState::None) node->record = state; else node->record.reset();
    return 0;
}

std::optional<SyncedVersion> MemoryItemStore::syncedVersion(const std::string& rel) {
    MutexLock lock(mu_);
    Node* node = findLocked(rel);
    // nullopt both for a missing item and for one with no version remembered.
    return node != nullptr ? node->synced : std::nullopt;
}

int MemoryItemStore::rememberSyncedVersion(const std::string& rel, const SyncedVersion& version) {
    MutexLock lock(mu_);
    Node* node = findLocked(rel);
    if (node == nullptr) return ENOENT;
    if (int err = admitLocked(Call::RememberSynced)) return err;
    node->synced = version;
    return 0;
}

int MemoryItemStore::rememberSyncedVersion(int fd, const SyncedVersion& version) {
    MutexLock lock(mu_);
    Node* node = byDescriptorLocked(fd);
    if (node == nullptr) return EBADF;
    if (int err = admitLocked(Call::RememberSynced)) return err;
    node->synced = version;
    return 0;
}

// Not admitted, so it works after a crash; of the flags only the access mode and O_DIRECTORY are
// looked at.
UniqueFd MemoryItemStore::open(const std::string& rel, int flags, int* error) {
    MutexLock lock(mu_);
    Node* node = findLocked(rel);
    if (node == nullptr) {
        *error = validStoreName(rel) ? ENOENT : EINVAL;
        return UniqueFd();
    }
    const int access = flags & O_ACCMODE;
    if (node->folder && access != O_RDONLY) {
        *error = EISDIR;
        return UniqueFd();
    }
    if (!node->folder && (flags & O_DIRECTORY)) {
        *error = ENOTDIR;
        return UniqueFd();
    }
    // A new open file of the same memory file, with its own access mode.
    char self[40];
    // Reopening through /proc gives a new open file with its own offset and access mode, on the
    // same inode, so byDescriptorLocked maps it back to this node.
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", node->memory.get());
    UniqueFd fd(::open(self, access | O_CLOEXEC));
    *error = fd.valid() ? 0 : errno;
    return fd;
}

ssize_t MemoryItemStore::write(int fd, const void* data, std::size_t size, off_t offset) {
    MutexLock lock(mu_);
    Node* node = byDescriptorLocked(fd);
    // Only descriptors of files from this store are accepted.
    if (node == nullptr || node->folder) {
        errno = EBADF;
        return -1;
    }
    // The whole write size is added to the blocks held, even when it overwrites held blocks: with
    // capacity 8192 and 4096 held, an 8192-byte write gives 12288 and is refused. Checked before
    // admitLocked, so ENOSPC does not count towards a crash.
    if (capacity_ >= 0 && contentBytesLocked() + static_cast<std::int64_t>(size) > capacity_) {
        errno = ENOSPC;
        return -1;
    }
    if (int err = admitLocked(Call::Write)) {
        errno = err;
        return -1;
    }
    // Writes through the caller's own descriptor; its result and errno are returned as they are.
    return ::pwrite(fd, data, size, offset);
}

int MemoryItemStore::flush(int fd) {
    MutexLock lock(mu_);
    if (byDescriptorLocked(fd) == nullptr) {
        errno = EBADF;
        return -1;
    }
    // Not a change, but a flush the test wants refused (an I/O error) still fails.
    auto failure = failures_.find(Call::Flush);
    // Bypasses admitLocked: a flush never counts towards a crash or sets one off, but fails with
    // EIO once crashed or with an injected Flush fault, which is counted down.
    if (crashed_ || (failure != failures_.end() && failure->second.second > 0)) {
        if (!crashed_) --failure->second.second;
        errno = crashed_ ? EIO : failure->second.first;
        return -1;
    }
    // Success with nothing done, as the content lives only in memory.
    return 0;
}

// Each copy gets a new memfd and so a new inode; records and synced versions are copied with it.
MemoryItemStore::NodePtr MemoryItemStore::copyTree(const Node& node) {
    NodePtr copy = makeNode(node.folder, node.mode);
    copy->record = node.record;
    copy->synced = node.synced;
    struct stat st {};
    if (::fstat(node.memory.get(), &st) == 0) {
        if (!node.folder) {
            // The bytes held, block by block; holes stay holes.
            std::vector<char> block(4096);
            for (off_t at = 0; at < st.st_size; at += static_cast<off_t>(block.size())) {
                const ssize_t n = ::pread(node.memory.get(), block.data(), block.size(), at);
                // Stops at the end of the content or on a read error, leaving what was copied so
                // far.
                if (n <= 0) break;
                bool zero = true;
                for (ssize_t i = 0; i < n && zero; ++i) zero = block[static_cast<std::size_t>(i)] == 0;
                // All-zero blocks are not written, so they stay or become holes and take no
                // capacity.
                if (!zero) ::pwrite(copy->memory.get(), block.data(), static_cast<std::size_t>(n), at);
            }
            // Restores the size, including a trailing hole that no written block reached.
            if (::ftruncate(copy->memory.get(), st.st_size) != 0) throw std::bad_alloc();
        }
        // Put on after the content is written, since writing changes the modification time.
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(copy->memory.get(), times);
    }
    for (const auto& [name, child] : node.children) copy->children.emplace(name, copyTree(*child));
    return copy;
}

// Only changes admitted before a crash ever reached the tree, so the copy holds exactly what the
// next run would find; the new store starts with no faults, no capacity limit and no crash set.
std::unique_ptr<MemoryItemStore> MemoryItemStore::restart() {
    auto next = std::make_unique<MemoryItemStore>();
    NodePtr tree;
    {
        MutexLock lock(mu_);
        // The two locks are taken one after the other, never both at once.
        tree = copyTree(*root_);
    }
    MutexLock lock(next->mu_);
    // Drops the root the constructor made; the loop below indexes every copied node.
    next->byInode_.clear();
    next->root_ = tree;
    std::vector<NodePtr> all{tree};
    while (!all.empty()) {
        NodePtr node = all.back();
        all.pop_back();
        next->byInode_[node->inode] = node;
        for (const auto& [name, child] : node->children) all.push_back(child);
    }
    return next;
}

}  // namespace skyfold
