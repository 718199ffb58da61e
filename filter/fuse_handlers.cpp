#define FUSE_USE_VERSION 312
// The FUSE handlers of the filter: each turns one request of a program into work on the
// backing store, asking the provider first where the item needs it, and returns 0 or -errno.
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <optional>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "log/log_statement.h"
#include "filter/cloud_filter.h"
#include "filter/filter_detail.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace skyfold {

using namespace filter_detail;

namespace {

// State of one open file of a program (fuse_file_info::fh).
struct OpenFile {
    UniqueFd owned;  // the store file
    int fd = -1;     // owned.get()
    bool placeholder = false;
    bool writer = false;  // a program's handle that can write (counted by the change feed)
    ino_t inode = 0;
};
OpenFile* openFileOf(fuse_file_info* fi) { return reinterpret_cast<OpenFile*>(fi->fh); }

// State of one open folder of a program.
struct OpenDir {
    DIR* dir = nullptr;
    ino_t inode = 0;  // the folder in the store
    // The listing from the start under way: when it began, whether it sends names only, and
    // whether every entry so far went with its attributes (`next`: the position after them).
    CloudFilter::Clock::time_point started{};
    bool namesOnly = false;
    bool allGiven = false;
    off_t next = 0;
};
OpenDir* openDirOf(fuse_file_info* fi) { return reinterpret_cast<OpenDir*>(fi->fh); }

// The item's path, or "" when the library has none for it: an open file that has been
// removed (or moved out of reach) is still written, read and closed through its handle.
std::string relOf(const char* path) { return path != nullptr ? std::string(path) : std::string(); }

int replyXattr(const std::string& value, char* out, size_t size) {
    if (size == 0) return static_cast<int>(value.size());
    if (size < value.size()) return -ERANGE;
    std::memcpy(out, value.data(), value.size());
    return static_cast<int>(value.size());
}

// A handler as the library calls it: nothing thrown inside a request may leave it (it would
// end the process and leave the mount dead); the request fails with EIO instead.
template <auto Handler>
struct Guarded;
template <typename... Args, int (*Handler)(Args...)>
struct Guarded<Handler> {
    static int call(Args... args) noexcept {
        try {
            return Handler(args...);
        } catch (const std::exception& e) {
            try {
                LogStatementA(ERR) << "cloud filter: request failed: " << e.what() << std::endl;
            } catch (...) {
            }
        } catch (...) {
            try {
                LogStatementA(ERR) << "cloud filter: request failed" << std::endl;
            } catch (...) {
            }
        }
        return -EIO;
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// FUSE handlers

struct CloudFilter::Ops {
    static CloudFilter& filter() { return *static_cast<CloudFilter*>(fuse_get_context()->private_data); }

    static void* init(fuse_conn_info* conn, fuse_config* cfg) {
        cfg->use_ino = 1;
        cfg->hard_remove = 1;
        cfg->entry_timeout = kKernelCacheSeconds;
        cfg->attr_timeout = kKernelCacheSeconds;
        cfg->negative_timeout = 0;  // names can appear through population at any time
        cfg->kernel_cache = 0;      // page cache kept per open (keep_cache), see open()
        conn->want &= ~FUSE_CAP_ATOMIC_O_TRUNC;  // truncation arrives as a setattr
        conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
        conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;  // every write must reach the filter
        if (conn->capable & FUSE_CAP_CACHE_SYMLINKS) conn->want |= FUSE_CAP_CACHE_SYMLINKS;
        // Asked for so that lookups in one folder may run side by side; the kernel may still
        // serialise them, so callbacks read the store directly (statSyncRootItem, FileHandle).
        if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) conn->want |= FUSE_CAP_PARALLEL_DIROPS;
        // Read replies are spliced from the store's file into the device (no copy through
        // this process's memory). Not in a ThreadSanitizer build: it does not follow splice,
        // so the kernel's order between a spliced reply and the requests after it (a read's
        // reply before the RELEASE that closes the read's file) would be lost to it and the
        // release reported as racing with the read. Written replies keep that order visible.
#if !defined(__SANITIZE_THREAD__)
        if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
#endif
        conn->max_readahead = 1u << 20;
        conn->max_write = 1u << 20;  // also raises the kernel's request size (max_pages)
        return fuse_get_context()->private_data;
    }

    static int getattr(const char* path, struct stat* st, fuse_file_info* fi) {
        CloudFilter& f = filter();
        if (fi != nullptr) return ::fstat(openFileOf(fi)->fd, st) == 0 ? 0 : -errno;
        std::string rel(path);
        if (rel != "/") {
            // A lookup in a folder that is still on demand lists it first.
            if (int r = f.ensurePopulated(parentOf(rel), requester())) return r;
        }
        return ::lstat(f.backing(rel).c_str(), st) == 0 ? 0 : -errno;
    }

    static int readlink(const char* path, char* buf, size_t size) {
        ssize_t n = ::readlink(filter().backing(path).c_str(), buf, size - 1);
        if (n < 0) return -errno;
        buf[n] = '\0';
        return 0;
    }

    // Tells the change feed what a program (never this process) changed; returns `result`.
    static int reported(int result, SyncRootChangeKind kind, const char* path, bool directory = false) {
        if (result == 0 && path != nullptr && !requester().self) filter().changes().report(kind, path, directory);
        return result;
    }

    static int mknod(const char* path, mode_t mode, dev_t rdev) {
        return reported(::mknod(filter().backing(path).c_str(), mode, rdev) == 0 ? 0 : -errno, SyncRootChangeKind::Created, path);
    }
    static int mkdir(const char* path, mode_t mode) {
        return reported(::mkdir(filter().backing(path).c_str(), mode) == 0 ? 0 : -errno, SyncRootChangeKind::Created, path,
                        true);
    }
    static int symlink(const char* target, const char* path) {
        return reported(::symlink(target, filter().backing(path).c_str()) == 0 ? 0 : -errno, SyncRootChangeKind::Created,
                        path);
    }
    static int link(const char*, const char*) { return -EPERM; }  // hard links would share an identity
    static int chmod(const char* path, mode_t mode, fuse_file_info* fi) {
        const int r = fi ? (::fchmod(openFileOf(fi)->fd, mode) == 0 ? 0 : -errno)
                         : (::chmod(filter().backing(path).c_str(), mode) == 0 ? 0 : -errno);
        return reported(r, SyncRootChangeKind::AttributesChanged, path);
    }
    static int chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
        const int r = fi ? (::fchown(openFileOf(fi)->fd, uid, gid) == 0 ? 0 : -errno)
                         : (::lchown(filter().backing(path).c_str(), uid, gid) == 0 ? 0 : -errno);
        return reported(r, SyncRootChangeKind::AttributesChanged, path);
    }
    static int utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
        const int r = fi ? (::futimens(openFileOf(fi)->fd, tv) == 0 ? 0 : -errno)
                         : (::utimensat(AT_FDCWD, filter().backing(path).c_str(), tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno);
        return reported(r, SyncRootChangeKind::AttributesChanged, path);
    }
    static int statfs(const char*, struct statvfs* st) {
        return ::statvfs(filter().treePath_.c_str(), st) == 0 ? 0 : -errno;
    }

    static int truncate(const char* path, off_t size, fuse_file_info* fi) {
        CloudFilter& f = filter();
        if (fi == nullptr && path == nullptr) return -ENOENT;
        int fd = fi ? openFileOf(fi)->fd : ::open(f.backing(path).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return -errno;
        UniqueFd owned(fi ? -1 : fd);
        if (int r = f.prepareContentChange(relOf(path), fd, requester(), size == 0)) return r;
        return ::ftruncate(fd, size) == 0 ? 0 : -errno;
    }

    static int openCommon(const char* path, fuse_file_info* fi, bool creating, mode_t mode) {
        CloudFilter& f = filter();
        Requester caller = requester();
        int flags = fi->flags & ~(O_NOCTTY);
        if ((flags & O_ACCMODE) == O_WRONLY) flags = (flags & ~O_ACCMODE) | O_RDWR;
        const bool truncating = flags & O_TRUNC;
        flags &= ~O_TRUNC;  // the filter truncates, once the content may change
        UniqueFd owned(creating ? ::open(f.backing(path).c_str(), flags | O_CREAT | O_CLOEXEC, mode)
                                : ::open(f.backing(path).c_str(), flags | O_CLOEXEC));
        if (!owned.valid()) return -errno;
        const int fd = owned.get();
        OpenedItem opened;
        if (int r = f.openItem(path, fd, caller, truncating, &opened)) return r;
        auto* openFile = new OpenFile{std::move(owned), fd, opened.placeholder};
        fi->fh = reinterpret_cast<std::uint64_t>(openFile);
        fi->keep_cache = opened.keepCache ? 1 : 0;
        fi->direct_io = opened.directIo ? 1 : 0;
        if (!caller.self) {
            if (creating) f.changes().report(SyncRootChangeKind::Created, path);
            struct stat st {};
            if ((creating || (flags & O_ACCMODE) != O_RDONLY || truncating) && ::fstat(fd, &st) == 0) {
                openFile->writer = true;
                openFile->inode = st.st_ino;
                f.changes().writerOpened(openFile->inode, path);
            }
        }
        return 0;
    }
    static int open(const char* path, fuse_file_info* fi) { return openCommon(path, fi, false, 0); }
    static int create(const char* path, mode_t mode, fuse_file_info* fi) { return openCommon(path, fi, true, mode); }

    static int read_buf(const char* path, fuse_bufvec** bufp, size_t size, off_t off, fuse_file_info* fi) {
        CloudFilter& f = filter();
        OpenFile* openFile = openFileOf(fi);
        // The record decides (the file may have been converted or dehydrated since it was opened).
        if (int r = f.ensureLocal(relOf(path), openFile->fd, off, off + static_cast<off_t>(size), requester(), false)) {
            return r;
        }
        auto* src = static_cast<fuse_bufvec*>(std::malloc(sizeof(fuse_bufvec)));
        if (src == nullptr) return -ENOMEM;
        *src = FUSE_BUFVEC_INIT(size);
        src->buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
        src->buf[0].fd = openFile->fd;
        src->buf[0].pos = off;
        *bufp = src;
        return 0;
    }

    static int write(const char* path, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
        CloudFilter& f = filter();
        OpenFile* openFile = openFileOf(fi);
        // Checked on every write, not only for files opened as placeholders: a file may have
        // been converted while open, and the record decides.
        if (int r = f.prepareContentChange(relOf(path), openFile->fd, requester(), false)) return r;
        ssize_t n = f.store().write(openFile->fd, buf, size, off);
        return n < 0 ? -errno : static_cast<int>(n);
    }

    static int flush(const char*, fuse_file_info*) { return 0; }
    static int fsync(const char*, int datasync, fuse_file_info* fi) {
        StoreEnv& env = filter().env();
        const int fd = openFileOf(fi)->fd;
        return (datasync ? env.fdatasync(fd) : env.fsync(fd)) == 0 ? 0 : -errno;
    }
    static int release(const char* path, fuse_file_info* fi) {
        CloudFilter& f = filter();
        OpenFile* openFile = openFileOf(fi);
        if (openFile->placeholder && path != nullptr) f.closeItem(path, openFile->fd, requester());
        if (openFile->writer) f.changes().writerClosed(openFile->inode, relOf(path));
        delete openFile;  // closes the store file
        return 0;
    }

    static int unlink(const char* path) {
        return filter().removeFile(path, requester());
    }

    static int rmdir(const char* path) {
        return filter().removeFolder(path, requester());
    }

    static int rename(const char* from, const char* to, unsigned int flags) {
        return filter().renameItem(from, to, flags, requester());
    }

    static int opendir(const char* path, fuse_file_info* fi) {
        CloudFilter& f = filter();
        if (int r = f.ensurePopulated(path, requester())) return r;
        DIR* dir = ::opendir(f.backing(path).c_str());
        if (dir == nullptr) return -errno;
        struct stat st {};
        if (::fstat(::dirfd(dir), &st) != 0) {
            const int err = errno;
            ::closedir(dir);
            return -err;
        }
        auto* od = new (std::nothrow) OpenDir{dir, st.st_ino};
        if (od == nullptr) {
            ::closedir(dir);
            return -ENOMEM;
        }
        fi->fh = reinterpret_cast<std::uint64_t>(od);
        fi->cache_readdir = 1;
        fi->keep_cache = 1;
        return 0;
    }

    static int readdir(const char*, void* buf, fuse_fill_dir_t filler, off_t offset, fuse_file_info* fi,
                       fuse_readdir_flags flags) {
        // Entries carry their positions, so the library passes each one with its attributes
        // straight to the kernel (readdirplus) and the kernel asks for nothing more.
        // (The library answers opendir without cache_readdir, so every listing gets here.)
        OpenDir& od = *openDirOf(fi);
        CloudFilter& f = filter();
        const bool plus = flags & FUSE_READDIR_PLUS;
        if (offset == 0) {
            ::rewinddir(od.dir);
            // The kernel still holds every entry and its attributes from a recent listing:
            // names alone then (looking each one up again and stating it is most of the
            // work of a listing); an entry it has let go of is looked up on its own.
            od.started = CloudFilter::Clock::now();
            od.namesOnly = plus && f.entriesKnownToKernel(od.inode);
            od.allGiven = plus && !od.namesOnly;
        } else {
            if (offset != od.next) od.allGiven = false;
            ::seekdir(od.dir, offset);
        }
        if (!plus) od.allGiven = false;
        const bool withAttributes = plus && !od.namesOnly;
        bool full = false;
        while (dirent* entry = ::readdir(od.dir)) {
            struct stat st {};
            if (withAttributes) {
                if (::fstatat(::dirfd(od.dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    od.allGiven = false;
                    continue;
                }
            } else {
                st.st_ino = entry->d_ino;
                st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
            }
            const off_t next = ::telldir(od.dir);
            if (filler(buf, entry->d_name, &st, next,
                       withAttributes ? FUSE_FILL_DIR_PLUS : static_cast<fuse_fill_dir_flags>(0))) {
                full = true;
                break;
            }
            od.next = next;
        }
        if (!full && od.allGiven) {
            f.noteEntriesGiven(od.inode, od.started);
            od.allGiven = false;
        }
        return 0;
    }

    static int releasedir(const char*, fuse_file_info* fi) {
        OpenDir* od = openDirOf(fi);
        ::closedir(od->dir);
        delete od;
        return 0;
    }

    // ---- extended attributes ----
    // Only the user namespace exists below the mount: security labels, capabilities and ACLs
    // of the store are not the items' (the kernel checks modes with default_permissions).
    // Answering EOPNOTSUPP for the other namespaces also lets programs such as `ls -l` stop
    // asking for labels and ACLs on this file system after the first item.
    static int getxattr(const char* path, const char* name, char* value, size_t size) {
        if (startsWith(name, kPrivatePrefix)) return -ENODATA;
        if (!startsWith(name, "user.")) return -EOPNOTSUPP;
        if (!startsWith(name, kCloudPrefix)) {
            ssize_t n = ::lgetxattr(filter().backing(path).c_str(), name, value, size);
            return n < 0 ? -errno : static_cast<int>(n);
        }
        std::string text;
        if (int r = filter().cloudAttribute(path, name + std::strlen(kCloudPrefix), &text)) return r;
        return replyXattr(text, value, size);
    }

    static int listxattr(const char* path, char* list, size_t size) {
        CloudFilter& f = filter();
        std::string stored = f.backing(path);
        std::string names;
        ssize_t n = ::llistxattr(stored.c_str(), nullptr, 0);
        if (n > 0) {
            std::string raw(static_cast<std::size_t>(n), '\0');
            n = ::llistxattr(stored.c_str(), raw.data(), raw.size());
            for (std::size_t at = 0; n > 0 && at < static_cast<std::size_t>(n);) {
                std::string one(raw.c_str() + at);
                at += one.size() + 1;
                if (startsWith(one.c_str(), "user.") && !startsWith(one.c_str(), kPrivatePrefix) &&
                    !startsWith(one.c_str(), kCloudPrefix)) {
                    names += one;
                    names.push_back('\0');
                }
            }
        }
        if (int r = f.cloudAttributeNames(path, &names)) return r;
        return replyXattr(names, list, size);
    }

    static int setxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
        CloudFilter& f = filter();
        if (startsWith(name, kPrivatePrefix)) return -EPERM;
        if (!startsWith(name, "user.")) return -EOPNOTSUPP;
        const int r = startsWith(name, kCloudPrefix)
                          ? f.setCloudAttribute(path, name + std::strlen(kCloudPrefix), std::string(value, size), flags)
                          : (::lsetxattr(f.backing(path).c_str(), name, value, size, flags) == 0 ? 0 : -errno);
        return reported(r, SyncRootChangeKind::AttributesChanged, path);
    }

    static int removexattr(const char* path, const char* name) {
        CloudFilter& f = filter();
        if (startsWith(name, kPrivatePrefix)) return -EPERM;
        if (!startsWith(name, "user.")) return -EOPNOTSUPP;
        const int r = startsWith(name, kCloudPrefix) ? f.removeCloudAttribute(path, name + std::strlen(kCloudPrefix))
                                                     : (::lremovexattr(f.backing(path).c_str(), name) == 0 ? 0 : -errno);
        return reported(r, SyncRootChangeKind::AttributesChanged, path);
    }

    static fuse_operations make() {
        fuse_operations ops{};
        ops.getattr = Guarded<getattr>::call;
        ops.readlink = Guarded<readlink>::call;
        ops.mknod = Guarded<mknod>::call;
        ops.mkdir = Guarded<mkdir>::call;
        ops.unlink = Guarded<unlink>::call;
        ops.rmdir = Guarded<rmdir>::call;
        ops.symlink = Guarded<symlink>::call;
        ops.rename = Guarded<rename>::call;
        ops.link = Guarded<link>::call;
        ops.chmod = Guarded<chmod>::call;
        ops.chown = Guarded<chown>::call;
        ops.truncate = Guarded<truncate>::call;
        ops.open = Guarded<open>::call;
        ops.read_buf = Guarded<read_buf>::call;
        ops.write = Guarded<write>::call;
        ops.statfs = Guarded<statfs>::call;
        ops.flush = Guarded<flush>::call;
        ops.release = Guarded<release>::call;
        ops.fsync = Guarded<fsync>::call;
        ops.setxattr = Guarded<setxattr>::call;
        ops.getxattr = Guarded<getxattr>::call;
        ops.listxattr = Guarded<listxattr>::call;
        ops.removexattr = Guarded<removexattr>::call;
        ops.opendir = Guarded<opendir>::call;
        ops.readdir = Guarded<readdir>::call;
        ops.releasedir = Guarded<releasedir>::call;
        ops.init = init;
        ops.create = Guarded<create>::call;
        ops.utimens = Guarded<utimens>::call;
        return ops;
    }
};

const fuse_operations& CloudFilter::operations() {
    static const fuse_operations ops = Ops::make();
    return ops;
}

}  // namespace skyfold
