// Locks of the log writer. `Log_Mutex` is the interface; `Log_Win32_Process_Mutex` is the
// named lock shared by every process that logs under the same name: a lock file
// <runtimeFolder()>/<name> held with flock. It is re-entrant for the thread that holds it
// (lock/unlock pairs nest) and also serialises the threads of this process.
//
// Every lock() must be paired with one unlock() by the same thread, whatever lock()
// returned: when the lock file could not be opened, lock() still serialises this
// process's threads and returns ERROR_INVALID_HANDLE, and nothing is shared with other
// processes. Methods never throw.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace skyfold {

constexpr std::uint32_t kLogWaitForever = 0xFFFFFFFFu;

struct Log_Mutex {
    virtual ~Log_Mutex() = default;
    virtual int open(const char* name) = 0;
    virtual int close() = 0;
    virtual int lock(std::uint32_t timeoutMs) = 0;
    virtual int unlock() = 0;
    virtual const char* name() const = 0;
};

class Log_Win32_Process_Mutex : public Log_Mutex {
public:
    Log_Win32_Process_Mutex() = default;
    ~Log_Win32_Process_Mutex() override;
    Log_Win32_Process_Mutex(const Log_Win32_Process_Mutex&) = delete;
    Log_Win32_Process_Mutex& operator=(const Log_Win32_Process_Mutex&) = delete;

    // Closes an earlier lock file, stores the name (cut to 255 bytes) and opens or creates
    // the lock file (mode 0600, never through a link). "/" in the name becomes "_".
    // 0, or the Win32 form of the errno.
    int open(const char* name) override;
    int close() override;
    // Waits at most timeoutMs (kLogWaitForever: no limit). 0 when held; ERROR_TIMEOUT
    // (nothing held, do not unlock); ERROR_INVALID_HANDLE when held for this process only.
    int lock(std::uint32_t timeoutMs) override;
    int unlock() override;
    const char* name() const override { return name_.c_str(); }

private:
    std::recursive_timed_mutex threads_;  // serialises this process's threads
    int depth_ = 0;                       // guarded by threads_
    int fd_ = -1;                         // set by open/close, which run before/after any use
    std::string name_;
};

}  // namespace skyfold
