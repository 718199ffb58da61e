/*
 * Implements the on-disk item store: each call checks its name with validStoreName (EINVAL when it
 * fails), maps it below the tree folder with pathOf, and returns 0 or an errno value. Creation,
 * renames, record and synced-version writes, descriptor writes and flushes go through env();
 * status, listing, removal, moving out, reading links and setting times call the system directly.
 * A new item is built under a numbered name in the staging folder, given its size, record and
 * mtime, and only then renamed into the tree without replacing anything.
 */
#include "filter/disk_item_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace skyfold {

// Checks each component between slashes in turn: "/a/b" checks "a", then "b". A trailing or
// doubled slash ("/a/", "//a") yields an empty part and is refused, because the loop also runs
// once with `at` equal to the size.
bool validStoreName(const std::string& rel) {
    if (rel.empty() || rel[0] != '/') return false;
    if (rel == "/") return true;
    std::size_t at = 1;
    while (at <= rel.size()) {
        std::size_t end = rel.find('/', at);
        if (end == std::string::npos) end = rel.size();
        const std::string part = rel.substr(at, end - at);
        // A std::string can hold a NUL that would cut the C path short, so such a name is refused.
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) return false;
        at = end + 1;
    }
    return true;
}

DiskItemStore::DiskItemStore(std::string tree, std::string staging) : tree_(std::move(tree)), staging_(std::move(staging)) {}

int DiskItemStore::status(const std::string& rel, struct stat* st) {
    if (!validStoreName(rel)) return EINVAL;
    return ::lstat(pathOf(rel).c_str(), st) == 0 ? 0 : errno;
}

// O_NOFOLLOW makes the open fail when the folder's name is a link. `entries` is cleared only after
// the folder opened, so a failed open leaves it untouched.
int DiskItemStore::list(const std::string& folder, std::vector<StoreEntry>* entries) {
    if (!validStoreName(folder)) return EINVAL;
    const int fd = ::open(pathOf(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    entries->clear();
    // readdir returns nullptr both at the end and on an error; errno is reset before every call so
    // that only a real error leaves it nonzero after the loop. On an error the entries read so far
    // stay in `entries`.
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        // DTTOIF(DT_UNKNOWN) is 0, so when the file system gives no type fstatat is asked; if that
        // fails too the entry keeps type 0.
        StoreEntry entry{e->d_name, e->d_ino, static_cast<mode_t>(DTTOIF(e->d_type))};
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.type = st.st_mode & S_IFMT;
        }
        entries->push_back(std::move(entry));
        errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    return err;
}

int DiskItemStore::create(const std::string& rel, const NewStoreItem& item) {
    if (!validStoreName(rel) || rel == "/" || item.size < 0) return EINVAL;
    StoreEnv& e = env();
    // The counter makes each staging name unique within this object; O_EXCL and mkdir fail rather
    // than reuse a name that already exists.
    const std::string temp = staging_ + "/s" + std::to_string(stagingCounter_.fetch_add(1));
    // The access time is always left as it is; the mtime is left too unless `item.modified` is
    // set.
    const timespec times[2] = {{0, UTIME_OMIT}, item.modified.value_or(timespec{0, UTIME_OMIT})};
    int err = 0;
    if (item.folder) {
        err = e.mkdir(temp.c_str(), item.mode != 0 ? item.mode : 0755) == 0 ? e.writeStateAt(temp, item.record) : errno;
        if (err == 0 && item.modified) ::utimensat(AT_FDCWD, temp.c_str(), times, 0);
    } else {
        UniqueFd fd(e.open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, item.mode != 0 ? item.mode : 0644));
        if (!fd.valid()) {
            err = errno;
        } else {
            // ftruncate gives the file `item.size` bytes that read as zeros; the record is written
            // only when that worked.
            err = ::ftruncate(fd.get(), item.size) == 0 ? e.writeState(fd.get(), item.record) : errno;
            if (err == 0 && item.modified) ::futimens(fd.get(), times);
        }
    }
    // Published under its name only complete; a name that is taken stays as it is.
    if (err == 0 && e.renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, pathOf(rel).c_str(), RENAME_NOREPLACE) != 0) err = errno;
    // Every failure removes the staged entry, including EEXIST from RENAME_NOREPLACE when the name
    // is taken; a staged folder is still empty here, so rmdir can remove it.
    if (err != 0) {
        if (item.folder) ::rmdir(temp.c_str()); else ::unlink(temp.c_str());
    }
    return err;
}

// `flags` go to renameat2 unchanged, so RENAME_NOREPLACE or RENAME_EXCHANGE work as the kernel
// defines them.
int DiskItemStore::rename(const std::string& from, const std::string& to, unsigned int flags) {
    if (!validStoreName(from) || !validStoreName(to) || from == "/" || to == "/") return EINVAL;
    return env().renameat2(AT_FDCWD, pathOf(from).c_str(), AT_FDCWD, pathOf(to).c_str(), flags) == 0 ? 0 : errno;
}

int DiskItemStore::remove(const std::string& rel) {
    if (!validStoreName(rel) || rel == "/") return EINVAL;
    const std::string path = pathOf(rel);
    // Linux unlink of a folder fails with EISDIR, which alone leads to rmdir; a folder with
    // entries then gives ENOTEMPTY.
    if (::unlink(path.c_str()) == 0) return 0;
    if (errno != EISDIR) return errno;
    return ::rmdir(path.c_str()) == 0 ? 0 : errno;
}

int DiskItemStore::moveOut(const std::string& rel, const std::string& destination) {
    if (!validStoreName(rel) || rel == "/") return EINVAL;
    const std::string path = pathOf(rel);
    if (::rename(path.c_str(), destination.c_str()) == 0) return 0;
    if (errno != EXDEV) return errno;
    // Another file system: copied (links as links), then removed here.
    std::error_code ec;
    // rename across file systems gives EXDEV, so the item is copied recursively with links kept as
    // links; on a failed copy whatever reached the destination is removed and the copy's error
    // returned.
    std::filesystem::copy(path, destination,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove_all(destination, ignored);
        return ec.value();
    }
    // The store item is removed only after a complete copy; ec.value() is 0 when that succeeds.
    std::filesystem::remove_all(path, ec);
    return ec.value();
}

int DiskItemStore::readLink(const std::string& rel, std::string* target) {
    if (!validStoreName(rel)) return EINVAL;
    std::string buffer(PATH_MAX, '\0');
    // readlink does not end the text with NUL, so the buffer is cut to the returned length.
    const ssize_t n = ::readlink(pathOf(rel).c_str(), buffer.data(), buffer.size());
    if (n < 0) return errno;
    buffer.resize(static_cast<std::size_t>(n));
    *target = std::move(buffer);
    return 0;
}

int DiskItemStore::setModified(const std::string& rel, const timespec& modified) {
    if (!validStoreName(rel)) return EINVAL;
    const timespec times[2] = {{0, UTIME_OMIT}, modified};
    // AT_SYMLINK_NOFOLLOW sets the mtime of a link itself rather than of its target.
    return ::utimensat(AT_FDCWD, pathOf(rel).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

StateRead DiskItemStore::readRecord(const std::string& rel) {
    if (!validStoreName(rel)) return StateRead{EINVAL, false, {}};
    return readStateAt(pathOf(rel));
}

StateRead DiskItemStore::readRecord(int fd) { return readState(fd); }

int DiskItemStore::writeRecord(const std::string& rel, const PlaceholderState& state) {
    if (!validStoreName(rel)) return EINVAL;
    return env().writeStateAt(pathOf(rel), state);
}

int DiskItemStore::writeRecord(int fd, const PlaceholderState& state) { return env().writeState(fd, state); }

std::optional<SyncedVersion> DiskItemStore::syncedVersion(const std::string& rel) {
    if (!validStoreName(rel)) return std::nullopt;
    return readSyncedVersionAt(pathOf(rel));
}

int DiskItemStore::rememberSyncedVersion(const std::string& rel, const SyncedVersion& version) {
    if (!validStoreName(rel)) return EINVAL;
    return env().rememberSyncedVersionAt(pathOf(rel), version);
}

int DiskItemStore::rememberSyncedVersion(int fd, const SyncedVersion& version) {
    return env().rememberSyncedVersion(fd, version);
}

UniqueFd DiskItemStore::open(const std::string& rel, int flags, int* error) {
    if (!validStoreName(rel)) {
        *error = EINVAL;
        return UniqueFd();
    }
    // Only the access mode and O_DIRECTORY are kept from `flags`: O_CREAT, O_TRUNC and the rest
    // are dropped, so this never creates or truncates, and a link at the name fails to open.
    UniqueFd fd(::open(pathOf(rel).c_str(), (flags & (O_ACCMODE | O_DIRECTORY)) | O_CLOEXEC | O_NOFOLLOW));
    *error = fd.valid() ? 0 : errno;
    return fd;
}

ssize_t DiskItemStore::write(int fd, const void* data, std::size_t size, off_t offset) {
    return env().pwrite(fd, data, size, offset);
}

int DiskItemStore::flush(int fd) { return env().fdatasync(fd); }

}  // namespace skyfold
