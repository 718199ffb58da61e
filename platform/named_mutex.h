// Named mutexes between the processes of one user: the mutex "NAME" is the lock file
// <runtime folder>/NAME.lock (every '/' and '\' of the name becomes '_'), held with
// flock(LOCK_EX | LOCK_NB) for as long as the NamedMutex that took it lives.
//
// NamedMutex::create never waits. Its outcome:
//   Created        this process holds the lock now;
//   AlreadyExists  another open file description holds it (another running process);
//   Failed         the lock file could not be opened or locked (error() gives errno). A
//                  lock file that is not a regular file owned by this user counts as Failed:
//                  it is never followed, trusted or changed.
// The lock file itself is left in place when the lock is released; only the hold matters.
// The descriptor is close-on-exec, so launched helpers never keep the lock alive.
// Move-only; not shared between threads without external synchronisation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace skyfold {

class NamedMutex {
public:
    enum class Outcome { Created, AlreadyExists, Failed };

    static NamedMutex create(std::string_view name);
    static NamedMutex create(std::string_view name, const std::filesystem::path& folder);
    // The lock file that `name` maps to inside `folder`.
    static std::filesystem::path lockFilePath(std::string_view name, const std::filesystem::path& folder);

    NamedMutex(NamedMutex&& other) noexcept;
    NamedMutex& operator=(NamedMutex&& other) noexcept;
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;
    ~NamedMutex();

    Outcome outcome() const { return outcome_; }
    int error() const { return error_; }
    // The Win32 code CreateMutexW would leave as its last error: 0 when created,
    // ERROR_ALREADY_EXISTS (183), or the mapped errno of a failure.
    std::uint32_t lastError() const;
    bool held() const { return fd_ >= 0 && outcome_ == Outcome::Created; }
    // Releases the hold (if any) and closes the lock file. Safe to call twice.
    void close();

private:
    NamedMutex(int fd, Outcome outcome, int error) : fd_(fd), outcome_(outcome), error_(error) {}

    int fd_ = -1;
    Outcome outcome_ = Outcome::Failed;
    int error_ = 0;
};

}  // namespace skyfold
