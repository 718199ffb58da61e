// The few operations by which the filter changes its backing store: creating a staged entry,
// writing content, writing an item's record (and the cloud version edits started from),
// flushing content (before its record says so, and a program's fsync), the rename or link
// that publishes or moves an entry, and preparing the store at start (its folders, its lock
// file, the root's record). The filter makes them through a StoreEnv
// so that a test can put one in between that fails on purpose (a full disk, a failing
// rename) without touching the disk; realStoreEnv() makes the system calls and is the
// default of every connection.
//
// Implementations are thread-safe (FUSE workers, callback threads and the provider's threads
// call them at once) and report errors as the calls they stand for: -1 with errno set, or
// an errno for the record writes (see placeholder_state.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "filter/cloud_files.h"
#include "filter/placeholder_state.h"

namespace skyfold {

class StoreEnv {
public:
    virtual ~StoreEnv() = default;

    virtual int open(const char* path, int flags, mode_t mode) = 0;
    virtual int openat(int dir, const char* path, int flags, mode_t mode) = 0;
    virtual int mkdir(const char* path, mode_t mode) = 0;
    virtual ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) = 0;
    virtual int fdatasync(int fd) = 0;
    virtual int fsync(int fd) = 0;
    virtual int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) = 0;
    virtual int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) = 0;
    // 0 or an errno.
    virtual int writeState(int fd, const PlaceholderState& state) = 0;
    virtual int writeStateAt(const std::string& path, const PlaceholderState& state) = 0;
    // The cloud version local edits started from; 0 or an errno.
    virtual int rememberSyncedVersion(int fd, const SyncedVersion& version) = 0;
    virtual int rememberSyncedVersionAt(const std::string& path, const SyncedVersion& version) = 0;
};

// The system calls themselves. Stateless; lives as long as the process.
StoreEnv& realStoreEnv();

// Makes the connection's filter use `env` for its store from now on (nullptr: the real one
// again). `env` must outlive its use: reset it, or disconnect, before destroying it.
// S_OK, or E_INVALIDARG for a key that is not connected.
HRESULT useStoreEnv(CF_CONNECTION_KEY key, StoreEnv* env);
// Connections made from now on start with `env` (nullptr: the real one), so that the store's
// preparation at connect goes through it as well; the same lifetime rule applies.
void useStoreEnvForNewConnections(StoreEnv* env);

}  // namespace skyfold
