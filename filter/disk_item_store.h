// The item store on disk: the folder tree the filter mounts over (`<store>/tree`), each item's
// record in its extended attributes (placeholder_state.h), entries made in `<store>/staging`
// or unnamed in their folder and published whole. The format is the one every earlier version
// of the client wrote, so an existing store is read as it is.
//
// Every change goes through a StoreEnv (store_env.h), the system calls by default, so that a
// test can fail one of them on purpose. Thread-safe; errors as ItemStore says.
#pragma once

#include <atomic>
#include <string>

#include "filter/item_store.h"
#include "filter/store_env.h"

namespace skyfold {

class DiskItemStore final : public ItemStore {
public:
    // `tree` and `staging` are existing folders of one file system.
    DiskItemStore(std::string tree, std::string staging);

    // The system calls of changes go through `env` from now on (nullptr: the real ones).
    // `env` must outlive its use.
    void setEnv(StoreEnv* env) { env_.store(env != nullptr ? env : &realStoreEnv(), std::memory_order_release); }
    StoreEnv& env() const { return *env_.load(std::memory_order_acquire); }
    // The item's path on disk, for the filter's own requests (never handed outside it).
    std::string pathOf(const std::string& rel) const { return tree_ + (rel == "/" ? std::string() : rel); }

    int status(const std::string& rel, struct stat* st) override;
    int list(const std::string& folder, std::vector<StoreEntry>* entries) override;
    int create(const std::string& rel, const NewStoreItem& item) override;
    int rename(const std::string& from, const std::string& to, unsigned int flags) override;
    int remove(const std::string& rel) override;
    int moveOut(const std::string& rel, const std::string& destination) override;
    int readLink(const std::string& rel, std::string* target) override;
    int setModified(const std::string& rel, const timespec& modified) override;
    StateRead readRecord(const std::string& rel) override;
    StateRead readRecord(int fd) override;
    int writeRecord(const std::string& rel, const PlaceholderState& state) override;
    int writeRecord(int fd, const PlaceholderState& state) override;
    std::optional<SyncedVersion> syncedVersion(const std::string& rel) override;
    int rememberSyncedVersion(const std::string& rel, const SyncedVersion& version) override;
    int rememberSyncedVersion(int fd, const SyncedVersion& version) override;
    UniqueFd open(const std::string& rel, int flags, int* error) override;
    ssize_t write(int fd, const void* data, std::size_t size, off_t offset) override;
    int flush(int fd) override;

private:
    const std::string tree_;
    const std::string staging_;
    std::atomic<StoreEnv*> env_{&realStoreEnv()};
    std::atomic<std::uint64_t> stagingCounter_{0};
};

// Whether `rel` names an item below a root: "/" or "/" followed by components none of which
// is empty, "." or "..".
bool validStoreName(const std::string& rel);

}  // namespace skyfold
