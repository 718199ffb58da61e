/*
 * Implements the named cross-process log lock as a lock file in the runtime folder whose first
 * page is mapped by every user. open validates the file, uses flock to decide whether this process
 * must set the page up, then maps and checks it; lock and unlock combine an in-process recursive
 * mutex with the page's process-shared robust mutex, which is taken only at the outermost depth.
 * shared_size exposes the page's size slot to the file output.
 */
#include "log/log_lock.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/known_folders.h"
#include "platform/win32_error.h"

namespace skyfold {

// Mapped shared between processes, so its layout must match in every user; magic, version and
// pageSize let open reject a file of another kind.
struct Log_Win32_Process_Mutex::Page {
    static constexpr std::uint32_t kMagic = 0x4C4F474Bu;  // "LOGK"
    static constexpr std::uint32_t kVersion = 1;
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t pageSize;
    pthread_mutex_t mutex;
    Log_SharedSize size;
};

namespace {

constexpr std::size_t kPageBytes = 4096;
static_assert(sizeof(Log_Win32_Process_Mutex::Page) <= kPageBytes);

// Robust so that a holder's death is reported to the next locker as EOWNERDEAD instead of blocking
// it forever.
bool initialisePage(Log_Win32_Process_Mutex::Page* page) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutex_init(&page->mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    if (!ok) return false;
    page->size = Log_SharedSize{0, 0, 0};
    page->pageSize = kPageBytes;
    page->version = Log_Win32_Process_Mutex::Page::kVersion;
    // Magic is written last, after the mutex and size, so the page only passes pageLooksValid once
    // its mutex is initialised.
    page->magic = Log_Win32_Process_Mutex::Page::kMagic;
    return true;
}

bool pageLooksValid(const Log_Win32_Process_Mutex::Page* page) {
    return page->magic == Log_Win32_Process_Mutex::Page::kMagic &&
           page->version == Log_Win32_Process_Mutex::Page::kVersion && page->pageSize == kPageBytes;
}

// flock can be interrupted by a signal; EINTR is retried, any other failure is returned.
int flockRetrying(int fd, int op) {
    int rc;
    do rc = ::flock(fd, op);
    while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

Log_Win32_Process_Mutex::~Log_Win32_Process_Mutex() { close(); }

int Log_Win32_Process_Mutex::open(const char* name) {
    close();
    name_ = name ? name : "";
    if (name_.size() > 255) name_.resize(255);
    std::string fileName = name_;
    // Keeps the file inside the runtime folder: "a/b" becomes "a_b". Empty, "." and ".." would
    // name a folder, not a file.
    for (char& c : fileName)
        if (c == '/') c = '_';
    if (fileName.empty() || fileName == "." || fileName == "..") return static_cast<int>(ERROR_INVALID_NAME);
    const auto folder = runtimeFolder();
    if (!folder) return static_cast<int>(win32ErrorFromErrno(EACCES));
    const std::string path = (*folder / fileName).string();
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return static_cast<int>(win32ErrorFromErrno(errno));

    // In a shared folder (/tmp) another user could have made the file: never use theirs.
    struct stat owner {};
    if (::fstat(fd_, &owner) != 0) return failOpen(errno);
    if (owner.st_uid != ::geteuid() || !S_ISREG(owner.st_mode)) return failOpen(EACCES);

    // Alone with the file: set the page up afresh, then keep a shared hold like every
    // other user. Not alone: the shared hold waits for whoever is setting the page up.
    const bool alone = flockRetrying(fd_, LOCK_EX | LOCK_NB) == 0;
    // Sizing to exactly one page zero-fills a new file and cuts an old one, so the mapping below
    // is always backed.
    if (alone && (::fchmod(fd_, 0600) != 0 || ::ftruncate(fd_, kPageBytes) != 0)) return failOpen(errno);
    if (!alone && flockRetrying(fd_, LOCK_SH) != 0) return failOpen(errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return failOpen(errno);
    // A file shorter than a page was never set up; mapping it and touching the page would fault.
    if (st.st_size < static_cast<off_t>(kPageBytes)) return failOpen(EINVAL);
    void* map = ::mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED) return failOpen(errno);
    page_ = static_cast<Page*>(map);
    if (alone && !initialisePage(page_)) return failOpen(EINVAL);
    // Turns the exclusive hold into a shared one, which releases the waiters blocked in LOCK_SH
    // above.
    if (alone && flockRetrying(fd_, LOCK_SH) != 0) return failOpen(errno);
    if (!pageLooksValid(page_)) return failOpen(EINVAL);  // a lock file of another kind
    return 0;
}

int Log_Win32_Process_Mutex::failOpen(int err) {
    close();
    return static_cast<int>(win32ErrorFromErrno(err));
}

int Log_Win32_Process_Mutex::close() {
    if (page_) ::munmap(page_, kPageBytes);
    page_ = nullptr;
    if (fd_ >= 0) ::close(fd_);  // drops the shared hold
    fd_ = -1;
    return 0;
}

int Log_Win32_Process_Mutex::lock(std::uint32_t timeoutMs) {
    // Timed waits (rare: the exit flush, callers with a limit) poll; waits without a
    // limit block in the kernel.
    using Clock = std::chrono::steady_clock;
    const bool forever = timeoutMs == kLogWaitForever;
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };

    if (forever) {
        threads_.lock();
    } else {
        while (!threads_.try_lock()) {
            if (Clock::now() >= deadline) return static_cast<int>(ERROR_TIMEOUT);
            pause();
        }
    }
    // Only the outermost lock of this thread takes the page mutex; nested calls just count depth.
    if (depth_++ > 0) return 0;
    // threads_ stays held and depth_ counted, so the caller must still unlock; unlock then
    // releases only threads_.
    if (!page_) return static_cast<int>(ERROR_INVALID_HANDLE);

    int rc;
    if (forever) {
        rc = pthread_mutex_lock(&page_->mutex);
    } else {
        while ((rc = pthread_mutex_trylock(&page_->mutex)) == EBUSY && Clock::now() < deadline) pause();
    }
    if (rc == EOWNERDEAD) {
        // The holder died: take the lock over, as a waiter on an abandoned mutex does.
        pthread_mutex_consistent(&page_->mutex);
        rc = 0;
    }
    if (rc == 0) {
        sharedHeld_ = true;
        return 0;
    }
    // Timeout undoes the depth and thread hold, leaving nothing to unlock.
    if (rc == EBUSY) {
        --depth_;
        threads_.unlock();
        return static_cast<int>(ERROR_TIMEOUT);
    }
    // Other errors keep threads_ held and sharedHeld_ false, so the paired unlock releases only
    // threads_.
    return static_cast<int>(win32ErrorFromErrno(rc));
}

int Log_Win32_Process_Mutex::unlock() {
    // sharedHeld_ guards against unlocking a page mutex that lock never acquired.
    if (--depth_ == 0 && sharedHeld_) {
        sharedHeld_ = false;
        pthread_mutex_unlock(&page_->mutex);
    }
    threads_.unlock();
    return 0;
}

Log_SharedSize* Log_Win32_Process_Mutex::shared_size() { return page_ ? &page_->size : nullptr; }

}  // namespace skyfold
