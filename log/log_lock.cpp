#include "log/log_lock.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/known_folders.h"
#include "platform/win32_error.h"

namespace skyfold {

Log_Win32_Process_Mutex::~Log_Win32_Process_Mutex() { close(); }

int Log_Win32_Process_Mutex::open(const char* name) {
    close();
    name_ = name ? name : "";
    if (name_.size() > 255) name_.resize(255);
    std::string fileName = name_;
    for (char& c : fileName)
        if (c == '/') c = '_';
    if (fileName.empty() || fileName == "." || fileName == "..") return static_cast<int>(ERROR_INVALID_NAME);
    const std::string path = (runtimeFolder() / fileName).string();
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return static_cast<int>(win32ErrorFromErrno(errno));
    return 0;
}

int Log_Win32_Process_Mutex::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return 0;
}

int Log_Win32_Process_Mutex::lock(std::uint32_t timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (timeoutMs == kLogWaitForever) {
        threads_.lock();
    } else if (!threads_.try_lock_until(deadline)) {
        return static_cast<int>(ERROR_TIMEOUT);
    }
    if (depth_++ > 0) return 0;
    if (fd_ < 0) return static_cast<int>(ERROR_INVALID_HANDLE);
    if (timeoutMs == kLogWaitForever) {
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) return static_cast<int>(win32ErrorFromErrno(errno));
        }
        return 0;
    }
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno != EWOULDBLOCK && errno != EINTR) return static_cast<int>(win32ErrorFromErrno(errno));
        if (Clock::now() >= deadline) {
            --depth_;
            threads_.unlock();
            return static_cast<int>(ERROR_TIMEOUT);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int Log_Win32_Process_Mutex::unlock() {
    if (--depth_ == 0 && fd_ >= 0) ::flock(fd_, LOCK_UN);
    threads_.unlock();
    return 0;
}

}  // namespace skyfold
