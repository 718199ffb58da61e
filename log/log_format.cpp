/*
 * Builds the text pieces of log lines: time stamps, level names, the banners framing each log
 * file, the version text and the process and thread ids. appendLogTime caches the formatted second
 * per thread and per time form, and appends the milliseconds fresh on each call. The id functions
 * share one IdCache, whose fork handler invalidates the cached ids in the child.
 */
#include "log/log_format.h"

#include <atomic>
#include <cstdio>
#include <ctime>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SKYFOLD_VERSION
#error "SKYFOLD_VERSION must be defined by the build"
#endif

namespace skyfold {
namespace {

struct CachedSecond {
    // INT64_MIN never equals a real second, so the first use of each slot always formats.
    std::int64_t seconds = INT64_MIN;
    char text[64] = {};
    std::size_t length = 0;
};

constexpr const char* kLevelNames[] = {"UNK", "CRT", "ERR", "WAN", "INF", "VBS", "DBG", "PRF", "TRC", "SPK"};
constexpr const char* kRule = "=============================================================\n";

}  // namespace

void appendLogTime(std::string& out, std::int64_t seconds, unsigned milliseconds, LogTimeForm form) {
    // Formatting local time is the costly part of a line; it changes once a second.
    thread_local CachedSecond cache[3];
    // The enum value picks the slot, so each form keeps its own second and text.
    CachedSecond& c = cache[static_cast<int>(form)];
    if (c.seconds != seconds) {
        const std::time_t t = static_cast<std::time_t>(seconds);
        std::tm tm{};
        ::localtime_r(&t, &tm);
        const char* fmt = form == LogTimeForm::FileName ? "%Y-%m-%d_%H-%M-%S"
                          : form == LogTimeForm::Short  ? "%H:%M:%S"
                                                        : "%y/%m/%d-%H:%M:%S";
        // strftime gives 0 when the text does not fit, and then nothing is appended.
        c.length = std::strftime(c.text, sizeof c.text, fmt, &tm);
        c.seconds = seconds;
    }
    out.append(c.text, c.length);
    if (form != LogTimeForm::FileName) {
        const unsigned ms = milliseconds % 1000;
        // E.g. 42 ms appends " 042"; values of 1000 and above wrap through the modulo.
        const char digits[4] = {' ', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                                static_cast<char>('0' + ms % 10)};
        out.append(digits, 4);
    }
}

const char* logLevelName(int level) {
    const auto v = static_cast<std::uint32_t>(level);
    if (v <= 1) return "CRT";
    // E.g. level 4 stops at k = 2 and names WAN, and level 3 rounds up to the same name. Level 512
    // gives k = 9, past the table, so UNK. Negative levels become large unsigned values and also
    // give UNK.
    unsigned k = 0;
    while ((std::uint64_t{1} << k) < v) ++k;
    return k + 1 < std::size(kLevelNames) ? kLevelNames[k + 1] : "UNK";
}

std::string logHeadBanner(std::string_view title, bool created, std::string_view timeText,
                          std::string_view application, int pid, std::string_view version) {
    char ids[64];
    std::snprintf(ids, sizeof ids, "%d (0x%04x)", pid, static_cast<unsigned>(pid));
    std::string s = kRule;
    s += "\tOstrand log file\n\tSubject:\t";
    s += title;
    s += "\n\t";
    s += created ? "Created" : "Continued";
    s += "-Time:\t";
    s += timeText;
    s += "\n\tApplication:\t";
    s += application;
    s += "\n\tPID: ";
    s += ids;
    s += " Version: ";
    s += version;
    s += "\n";
    s += kRule;
    return s;
}

std::string logTailBanner(std::string_view title, bool end, std::string_view timeText, int pid) {
    char ids[64];
    std::snprintf(ids, sizeof ids, "%d (0x%04x)", pid, static_cast<unsigned>(pid));
    std::string s = kRule;
    s += "\t";
    s += title;
    s += " ";
    s += end ? "End" : "Continue";
    s += "-Time: ";
    s += timeText;
    s += "\n\tPID: ";
    s += ids;
    s += "\n";
    s += kRule;
    return s;
}

const char* logVersionText() { return SKYFOLD_VERSION; }

namespace {

// Ids are cached (they cost a system call each); a fork starts a new generation so that the
// child, whose only thread is the forking one, reads its own ids again.
struct IdCache {
    std::atomic<unsigned> generation{1};
    std::atomic<int> pid{0};
    IdCache() {
        // The child handler runs only in the forked process; it clears the pid and advances the
        // generation that each thread compares against.
        pthread_atfork(nullptr, nullptr, [] {
            instance().pid.store(0);
            instance().generation.fetch_add(1);
        });
    }
    static IdCache& instance() {
        static IdCache* cache = new IdCache();
        return *cache;
    }
};

}  // namespace

int logProcessId() {
    IdCache& cache = IdCache::instance();
    int pid = cache.pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        // Racing threads may both call getpid; they store the same value.
        pid = static_cast<int>(::getpid());
        cache.pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

int logThreadId() {
    // Starting at 0 while the shared generation starts at 1 forces a lookup on each thread's first
    // call.
    thread_local unsigned generation = 0;
    thread_local int tid = 0;
    const unsigned current = IdCache::instance().generation.load(std::memory_order_relaxed);
    if (generation != current) {
        tid = static_cast<int>(::syscall(SYS_gettid));
        generation = current;
    }
    return tid;
}

}  // namespace skyfold
