// The item store held in memory, for tests: the same names, records and content as the disk
// store, with faults put in on purpose — a full store, one call that fails, and a crash after
// a given number of changes, after which restart() gives the store as a new run would find it.
//
// Content lives in memory files (memfd), so descriptors from open() are real ones: reads,
// fstat and the kernel's splice work on them. Every change is one step under the store's lock,
// so a crash never leaves one half done. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "filter/item_store.h"
#include "platform/thread_annotations.h"

namespace skyfold {

class MemoryItemStore final : public ItemStore {
public:
    // The calls a test can make fail.
    enum class Call { Create, Rename, Remove, WriteRecord, RememberSynced, Write, Flush, SetModified };

    MemoryItemStore();
    ~MemoryItemStore() override;

    // The next `count` calls of `call` fail with `error` and change nothing.
    void failNext(Call call, int error, int count = 1) EXCLUDES(mu_);
    // Content may take at most `bytes` in all (writes beyond: ENOSPC); -1: no limit.
    void setCapacity(std::int64_t bytes) EXCLUDES(mu_);
    // After `changes` more successful changes the store "crashes": every later change fails
    // with EIO and is lost.
    void crashAfter(int changes) EXCLUDES(mu_);
    // The store as the next run finds it: everything changed before the crash (or up to now),
    // a new store with no descriptors open and no faults set.
    std::unique_ptr<MemoryItemStore> restart() EXCLUDES(mu_);

    int status(const std::string& rel, struct stat* st) override EXCLUDES(mu_);
    int list(const std::string& folder, std::vector<StoreEntry>* entries) override EXCLUDES(mu_);
    int create(const std::string& rel, const NewStoreItem& item) override EXCLUDES(mu_);
    int rename(const std::string& from, const std::string& to, unsigned int flags) override EXCLUDES(mu_);
    int remove(const std::string& rel) override EXCLUDES(mu_);
    int moveOut(const std::string& rel, const std::string& destination) override EXCLUDES(mu_);
    int readLink(const std::string& rel, std::string* target) override EXCLUDES(mu_);
    int setModified(const std::string& rel, const timespec& modified) override EXCLUDES(mu_);
    StateRead readRecord(const std::string& rel) override EXCLUDES(mu_);
    StateRead readRecord(int fd) override EXCLUDES(mu_);
    int writeRecord(const std::string& rel, const PlaceholderState& state) override EXCLUDES(mu_);
    int writeRecord(int fd, const PlaceholderState& state) override EXCLUDES(mu_);
    std::optional<SyncedVersion> syncedVersion(const std::string& rel) override EXCLUDES(mu_);
    int rememberSyncedVersion(const std::string& rel, const SyncedVersion& version) override EXCLUDES(mu_);
    int rememberSyncedVersion(int fd, const SyncedVersion& version) override EXCLUDES(mu_);
    UniqueFd open(const std::string& rel, int flags, int* error) override EXCLUDES(mu_);
    ssize_t write(int fd, const void* data, std::size_t size, off_t offset) override EXCLUDES(mu_);
    int flush(int fd) override EXCLUDES(mu_);

private:
    struct Node;
    using NodePtr = std::shared_ptr<Node>;

    Node* findLocked(const std::string& rel) REQUIRES(mu_);
    Node* byDescriptorLocked(int fd) REQUIRES(mu_);
    // 0 when a change may go ahead (and counts it towards a crash), else the errno it fails with.
    int admitLocked(Call call) REQUIRES(mu_);
    std::int64_t contentBytesLocked() REQUIRES(mu_);
    NodePtr makeNode(bool folder, mode_t mode);
    NodePtr copyTree(const Node& node);

    Mutex mu_;
    NodePtr root_ GUARDED_BY(mu_);
    // Every node by the inode of its memory file (what fstat of a descriptor gives).
    std::unordered_map<ino_t, std::weak_ptr<Node>> byInode_ GUARDED_BY(mu_);
    dev_t device_ = 0;  // the device of every memory file (set once, at construction)
    std::map<Call, std::pair<int, int>> failures_ GUARDED_BY(mu_);  // error, calls left
    std::int64_t capacity_ GUARDED_BY(mu_) = -1;
    int changesBeforeCrash_ GUARDED_BY(mu_) = -1;  // -1: no crash set
    bool crashed_ GUARDED_BY(mu_) = false;
};

}  // namespace skyfold
