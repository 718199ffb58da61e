// Locks of the log writer. `Log_Mutex` is the interface; `Log_Win32_Process_Mutex` is the
// named lock shared by every process that logs under the same name.
//
// The name is a lock file <runtimeFolder()>/<name> (mode 0600, owned by this user, never
// opened through a link). Its first page holds a process-shared robust mutex and the size
// of the log file that the lock guards. Every user holds a shared flock on the file for as long as it has the file
// open; a process that finds no other user (an exclusive flock succeeds) sets the page up
// afresh. So taking and releasing the lock costs no system call unless processes contend,
// a process that dies holding the lock leaves it to the next waiter (its half-written line
// stays as it is), and the page is never reset under a process that uses it.
//
// The lock is re-entrant for the thread that holds it and also serialises the threads of
// this process. Every lock() must be paired with one unlock() by the same thread, whatever
// lock() returned, except ERROR_TIMEOUT (nothing held). When the lock file cannot be used,
// lock() still serialises this process's threads and returns ERROR_INVALID_HANDLE.
// Methods never throw.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace skyfold {

constexpr std::uint32_t kLogWaitForever = 0xFFFFFFFFu;

// Size of the log file a lock guards, kept where every process sharing the lock sees it.
// Read and written only while the lock is held. `dev`/`ino` name the file it counts.
struct Log_SharedSize {
    std::uint64_t dev;
    std::uint64_t ino;
    std::uint64_t size;
};

struct Log_Mutex {
    virtual ~Log_Mutex() = default;
    virtual int open(const char* name) = 0;
    virtual int close() = 0;
    virtual int lock(std::uint32_t timeoutMs) = 0;
    virtual int unlock() = 0;
    virtual const char* name() const = 0;
    // The shared size slot, or null when this lock has none.
    virtual Log_SharedSize* shared_size() { return nullptr; }
};

class Log_Win32_Process_Mutex : public Log_Mutex {
public:
    Log_Win32_Process_Mutex() = default;
    ~Log_Win32_Process_Mutex() override;
    Log_Win32_Process_Mutex(const Log_Win32_Process_Mutex&) = delete;
    Log_Win32_Process_Mutex& operator=(const Log_Win32_Process_Mutex&) = delete;

    // Closes an earlier lock file, stores the name (cut to 255 bytes) and opens or creates
    // the lock file; "/" in the name becomes "_". 0, or the Win32 form of the errno.
    // Not to be called while any thread uses the lock.
    int open(const char* name) override;
    int close() override;
    // Waits at most timeoutMs (kLogWaitForever: no limit). 0 when held; ERROR_TIMEOUT
    // (nothing held, do not unlock); ERROR_INVALID_HANDLE when held for this process only.
    int lock(std::uint32_t timeoutMs) override;
    int unlock() override;
    const char* name() const override { return name_.c_str(); }
    Log_SharedSize* shared_size() override;

    struct Page;  // layout of the lock file's first page

private:
    int failOpen(int err);

    std::recursive_mutex threads_;  // serialises this process's threads
    int depth_ = 0;                       // guarded by threads_
    bool sharedHeld_ = false;             // guarded by threads_: the page mutex is ours
    int fd_ = -1;                         // these three change only in open/close
    Page* page_ = nullptr;
    std::string name_;
};

}  // namespace skyfold
