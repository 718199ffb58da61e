/*
 * Takes a per-user lock shared across processes by name. create maps the name to a lock file in
 * the runtime folder and opens it without following links. It checks that the file is this user's
 * regular file, then tries a non-blocking exclusive flock on it. The object owns the descriptor,
 * and the hold lasts until close, the destructor or a move-assignment over it. lastError turns the
 * outcome into Win32 codes.
 */
#include "platform/named_mutex.h"

#include <cerrno>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/known_folders.h"
#include "platform/win32_error.h"

namespace skyfold {

// Only '/' and '\' are replaced, so "Local/app" becomes "Local_app.lock", and the names "a/b" and
// "a_b" map to the same file.
std::filesystem::path NamedMutex::lockFilePath(std::string_view name, const std::filesystem::path& folder) {
    std::string file(name);
    for (char& c : file) {
        if (c == '/' || c == '\\') c = '_';
    }
    return folder / (file + ".lock");
}

NamedMutex NamedMutex::create(std::string_view name) {
    const auto folder = runtimeFolder();
    // With no usable runtime folder the outcome is Failed with EACCES.
    if (!folder) return NamedMutex(-1, Outcome::Failed, EACCES);
    return create(name, *folder);
}

NamedMutex NamedMutex::create(std::string_view name, const std::filesystem::path& folder) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return NamedMutex(-1, Outcome::Failed, EINVAL);
    const std::filesystem::path path = lockFilePath(name, folder);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) return NamedMutex(-1, Outcome::Failed, errno);
    // Starts as Failed with no error, so each early return below stays Failed unless the flock
    // result sets another outcome.
    NamedMutex mutex(fd, Outcome::Failed, 0);

    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        mutex.error_ = errno;
        mutex.close();
        return mutex;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        mutex.error_ = EACCES;
        mutex.close();
        return mutex;
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        mutex.outcome_ = Outcome::Created;
        return mutex;
    }
    // Another open file description holds the lock, so this descriptor is closed, held() is false
    // and error() stays 0.
    if (errno == EWOULDBLOCK) {
        mutex.outcome_ = Outcome::AlreadyExists;
        mutex.close();
        return mutex;
    }
    mutex.error_ = errno;
    mutex.close();
    return mutex;
}

NamedMutex::NamedMutex(NamedMutex&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), outcome_(other.outcome_), error_(other.error_) {}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        outcome_ = other.outcome_;
        error_ = other.error_;
    }
    return *this;
}

NamedMutex::~NamedMutex() { close(); }

std::uint32_t NamedMutex::lastError() const {
    switch (outcome_) {
        case Outcome::Created: return ERROR_SUCCESS;
        case Outcome::AlreadyExists: return ERROR_ALREADY_EXISTS;
        case Outcome::Failed: break;
    }
    return win32ErrorFromErrno(error_);
}

void NamedMutex::close() {
    if (fd_ >= 0) {
        ::close(fd_);  // closing the only descriptor releases the flock
        fd_ = -1;
    }
}

}  // namespace skyfold
