#define FUSE_USE_VERSION 312
// Requests this process makes below its own mount: the kernel reports the calling thread,
// and a thread of this process is a "self" requester (no callbacks are raised for it).
// Threads: FUSE worker threads. No lock. Errors: none (an unknown requester is not self).
#include "filter/cloud_filter.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <linux/fs.h>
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


namespace skyfold {

using namespace filter_detail;

CloudFilter::Requester CloudFilter::selfRequester() {
    Requester caller;
    caller.pid = getpid();
    caller.self = true;
    return caller;
}

CloudFilter::Requester CloudFilter::requester() {
    Requester caller;
    fuse_context* ctx = fuse_get_context();
    caller.pid = ctx ? ctx->pid : 0;
    if (caller.pid == getpid()) {
        caller.self = true;
    } else if (caller.pid > 0) {
        // The kernel reports the calling thread; threads of this process are listed here.
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%d", static_cast<int>(caller.pid));
        caller.self = ::access(path, F_OK) == 0;
    }
    if (caller.self) noteOwnRequest(caller.pid);
    return caller;
}

}  // namespace skyfold
