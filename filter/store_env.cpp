// The real store operations: each one system call (two for a record, see placeholder_state.cpp).
#include "filter/store_env.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace skyfold {

namespace {

// Forwards each operation unchanged to the system call or record function of the same name.
// Results therefore follow that call's convention: -1 with errno, or an errno for record writes.
class RealStoreEnv final : public StoreEnv {
public:
    // `mode` matters only when `flags` create the file.
    int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
    int openat(int dir, const char* path, int flags, mode_t mode) override {
        return ::openat(dir, path, flags, mode);
    }
    int mkdir(const char* path, mode_t mode) override { return ::mkdir(path, mode); }
    ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) override {
        return ::pwrite(fd, data, size, offset);
    }
    int fdatasync(int fd) override { return ::fdatasync(fd); }
    int fsync(int fd) override { return ::fsync(fd); }
    // Flags such as RENAME_NOREPLACE pass straight through.
    int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) override {
        return ::renameat2(fromDir, from, toDir, to, flags);
    }
    int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) override {
        return ::linkat(fromDir, from, toDir, to, flags);
    }
    // The qualified name is needed because this member hides the free function of the same name.
    int writeState(int fd, const PlaceholderState& state) override { return skyfold::writeState(fd, state); }
    int writeStateAt(const std::string& path, const PlaceholderState& state) override {
        return skyfold::writeStateAt(path, state);
    }
    int rememberSyncedVersion(int fd, const SyncedVersion& version) override {
        return skyfold::rememberSyncedVersion(fd, version);
    }
    int rememberSyncedVersionAt(const std::string& path, const SyncedVersion& version) override {
        return skyfold::rememberSyncedVersionAt(path, version);
    }
};

}  // namespace

// A function-local static is built once, on first call, with thread-safe initialisation. Every
// caller shares it until the process exits.
StoreEnv& realStoreEnv() {
    static RealStoreEnv env;
    return env;
}

}  // namespace skyfold
