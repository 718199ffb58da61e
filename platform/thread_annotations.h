// Lock rules the compiler checks. With clang and -Wthread-safety, a member marked
// GUARDED_BY(mu) may be touched only while `mu` is held, a function marked REQUIRES(mu) may be
// called only with `mu` held and one marked EXCLUDES(mu) only without it. With other compilers
// the macros are empty (gcc builds the client; scripts/check_thread_safety.sh runs clang).
//
// Mutex is std::mutex with the capability attribute; MutexLock holds one for its scope (and
// can be unlocked and relocked inside it, e.g. around a wait or a callback). A wait on a
// std::condition_variable goes through MutexLock::native(); write it as a loop
// (`while (!ready_) cv.wait(lock.native());`) so the analysis sees the guarded reads under
// the lock.
#pragma once

#include <mutex>

#if defined(__clang__)
#define SKYFOLD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SKYFOLD_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) SKYFOLD_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY SKYFOLD_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) SKYFOLD_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) SKYFOLD_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) SKYFOLD_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) SKYFOLD_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) SKYFOLD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) SKYFOLD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) SKYFOLD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) SKYFOLD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) SKYFOLD_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) SKYFOLD_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS SKYFOLD_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace skyfold {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

    // The plain mutex, for MutexLock's waits; never locked through this directly.
    std::mutex& native() { return mu_; }

private:
    std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.native()) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() ACQUIRE() { lock_.lock(); }
    void unlock() RELEASE() { lock_.unlock(); }

    // For std::condition_variable::wait; the mutex is held again when the wait returns.
    std::unique_lock<std::mutex>& native() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace skyfold
