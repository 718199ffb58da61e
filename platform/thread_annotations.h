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
#include <shared_mutex>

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
#define ACQUIRE_SHARED(...) SKYFOLD_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) SKYFOLD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) SKYFOLD_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) SKYFOLD_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) SKYFOLD_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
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

// std::shared_mutex with the capability attribute: many readers (ReaderLock) or one writer
// (WriterLock). A member GUARDED_BY it may be read under either and written only under the
// writer's lock.
class CAPABILITY("mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

private:
    std::shared_mutex mu_;
};

class SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
    ~ReaderLock() RELEASE_GENERIC() { mu_.unlock_shared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& mu_;
};

class SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~WriterLock() RELEASE() { mu_.unlock(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    SharedMutex& mu_;
};

}  // namespace skyfold
