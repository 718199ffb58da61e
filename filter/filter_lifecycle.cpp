#define FUSE_USE_VERSION 312
// Start and stop: preparing the store (its lock, the root record, adopting items hidden
// under the mount), mounting and the FUSE loop; stop fails every waiting request, cancels
// running downloads and joins every thread.
// Threads: start and stop are called by cloud_files.cpp on the provider's thread, never
// from a FUSE worker or a callback. Errors: start returns an HRESULT; stop reports nothing.
#include "filter/cloud_filter.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <linux/fs.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "log/log_statement.h"
#include "platform/child_process.h"
#include "filter/filter_detail.h"
#include "platform/text.h"
#include "platform/unique_fd.h"


extern char** environ;

namespace skyfold {

using namespace filter_detail;

// ---------------------------------------------------------------------------------------
// Mounting

namespace {

// Detaches the mount at path at once, even while programs hold files under it: a mount whose
// server is gone ("Transport endpoint is not connected") or our own at stop. Leaves the FUSE
// device alone, so a session still running keeps a valid descriptor.
void detachMount(const std::filesystem::path& path) {
    if (::umount2(path.c_str(), MNT_DETACH) == 0) return;
    const char* argv[] = {"fusermount3", "-u", "-z", path.c_str(), nullptr};
    pid_t pid = 0;
    std::vector<char*> env = childEnvironment();
    if (posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char**>(argv), env.data()) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

}  // namespace

void CloudFilter::adoptHiddenItems() {
    // Items put into the sync root folder while the filter was not mounted would be hidden
    // under the mount; they move into the store as ordinary items instead.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(mountPath_, ec)) {
        std::filesystem::path target = std::filesystem::path(treePath_) / entry.path().filename();
        if (::renameat2(AT_FDCWD, entry.path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
            LogStatementA(ERR) << "cloud filter: cannot move " << entry.path().string()
                                         << " into the store: " << std::strerror(errno) << std::endl;
        }
    }
}

HRESULT CloudFilter::start() {
    // The store's folder is made with its parents; what is inside it goes through the store's
    // operations (env()), like every later change.
    std::error_code ec;
    std::filesystem::create_directories(storePath_, ec);
    if (ec) return hresultFromErrno(ec.value());
    ::chmod(storePath_.c_str(), 0700);
    if (env().mkdir(treePath_.c_str(), 0777) != 0 && errno != EEXIST) return hresultFromErrno(errno);
    std::filesystem::remove_all(stagingPath_, ec);
    for (const std::string& folder : {stagingPath_, stagingPath_ + "/0", stagingPath_ + "/1", downloadsPath()}) {
        if (env().mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return hresultFromErrno(errno);
    }

    storeLockFd_.reset(env().open((storePath_ / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!storeLockFd_.valid()) return hresultFromErrno(errno);
    if (::flock(storeLockFd_.get(), LOCK_EX | LOCK_NB) != 0) return hresultFromWin32(ERROR_CLOUD_FILE_ALREADY_CONNECTED);

    // The store must keep extended attributes, or no placeholder state could survive.
    StateRead root = readStateAt(treePath_);
    if (root.error) return hresultFromErrno(root.error);
    if (!root.present || !root.state.placeholder) {
        PlaceholderState rootState = root.present ? root.state : PlaceholderState{};
        rootState.placeholder = true;
        rootState.populationEnabled = true;
        if (int err = env().writeStateAt(treePath_, rootState)) {
            return hresultFromErrno(err == ENOTSUP ? EOPNOTSUPP : err);
        }
    }

    // statfs always reaches a FUSE server (stat may be answered from the kernel's cache), so
    // it tells a mount whose server is gone from a live one.
    struct statfs fsInfo {};
    if (::statfs(mountPath_.c_str(), &fsInfo) != 0) {
        if (errno != ENOTCONN) return hresultFromErrno(errno);
        detachMount(mountPath_);
        if (::statfs(mountPath_.c_str(), &fsInfo) != 0) return hresultFromErrno(errno);
    }
    struct stat st {}, parentSt {};
    if (::stat(mountPath_.c_str(), &st) != 0) return hresultFromErrno(errno);
    if (!S_ISDIR(st.st_mode)) return hresultFromWin32(ERROR_DIRECTORY);
    if (fsInfo.f_type == kFuseSuperMagic && ::stat(mountPath_.parent_path().c_str(), &parentSt) == 0 &&
        parentSt.st_dev != st.st_dev) {
        return hresultFromWin32(ERROR_CLOUD_FILE_ALREADY_CONNECTED);  // a live filter of another process
    }
    adoptHiddenItems();

    const fuse_operations& ops = operations();
    const char* argv[] = {"skyfold", "-o", "fsname=skyfold,subtype=skyfold,default_permissions", nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    fuse_ = fuse_new(&args, &ops, sizeof ops, this);
    fuse_opt_free_args(&args);
    if (fuse_ == nullptr) return E_FAIL;
    if (fuse_mount(fuse_, mountPath_.c_str()) != 0) {
        fuse_destroy(fuse_);
        fuse_ = nullptr;
        return hresultFromWin32(ERROR_ACCESS_DENIED);
    }
    mounted_ = true;
    invalidator_ = std::thread([this] { invalidatorLoop(); });
    loop_ = std::thread([this] {
        fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(config, 64);
        fuse_loop_cfg_set_idle_threads(config, 8);
        fuse_loop_mt(fuse_, config);
        fuse_loop_cfg_destroy(config);
    });
    mountRootFd_.reset(::open(mountPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return S_OK;
}

void CloudFilter::stop() {
    changes_->end();
    std::vector<std::shared_ptr<Hydration>> running;
    {
        MutexLock lock(mu_);
        if (stopping_ && !mounted_ && fuse_ == nullptr) return;
        stopping_ = true;
        for (auto& [inode, hydration] : hydrations_) running.push_back(hydration);
        for (auto& [key, request] : requests_) request->finished = true;
        requests_.clear();
        hydrations_.clear();
        listings_.clear();
        changed_.notify_all();
    }
    // The provider stops the downloads nobody waits for now; the callbacks that run them end
    // before the workers are joined below.
    for (const auto& hydration : running) cancelTransfer(*hydration, CF_CALLBACK_CANCEL_FLAG_IO_ABORTED);
    {
        MutexLock lock(invalidateMu_);
        invalidatorStop_ = true;
        invalidateWake_.notify_all();
    }
    if (invalidator_.joinable()) invalidator_.join();
    if (mounted_) {
        // Not fuse_unmount: it closes the FUSE device while the loop's workers still read it
        // and reply through it (and its number may be reused by the next open). The mount is
        // detached here; the device is closed by fuse_destroy once the loop has ended.
        // A device that polls POLLERR has lost its mount already (unmounted from outside, or
        // the connection aborted): then there is nothing to detach.
        fuse_exit(fuse_);
        pollfd device{fuse_session_fd(fuse_get_session(fuse_)), 0, 0};
        if (!(::poll(&device, 1, 0) == 1 && (device.revents & POLLERR))) detachMount(mountPath_);
        mounted_ = false;
    }
    if (mountRootFd_.valid()) {
        // Ends the loop either way, without waiting on it: when nothing else holds the detached
        // mount, its last reference goes and the kernel ends the session; while programs still
        // hold files open the session lives on and its workers sit in their reads, and the
        // release this close sends (never waited for) lets a worker see the exit. A request
        // that waits for its answer could wait forever: the loop may have ended already.
        mountRootFd_.reset();
    }
    if (loop_.joinable()) loop_.join();
    pool_.stop();
    if (fuse_ != nullptr) {
        fuse_destroy(fuse_);  // closes the FUSE device
        fuse_ = nullptr;
    }
    storeLockFd_.reset();
}

}  // namespace skyfold
