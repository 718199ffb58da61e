/*
 * Owns the single process logger and the paths that lead into it. Level writers format
 * printf-style text into a per-thread buffer and pass it to the logger. The two sinks send
 * statement text to those writers by level and then echo it to the console. Opening is serialised
 * by a mutex, the pointer is published through an atomic slot, and an exit handler flushes under
 * the logger's lock.
 */
#include "log/process_logger.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <vector>

#include "log/log_statement.h"
#include "platform/console.h"
#include "platform/known_folders.h"
#include "platform/win32_error.h"

namespace skyfold {
namespace {

constexpr std::size_t kTextBuffer = 81920;

// Allocated and never destroyed, so opens and the exit handler can still use it during shutdown.
std::mutex& singletonMutex() {
    static auto* m = new std::mutex();
    return *m;
}

// The release store after open and the acquire load in processLogger mean that a thread which sees
// the pointer also sees the opened logger.
std::atomic<ProcessLogger*>& loggerSlot() {
    static auto* slot = new std::atomic<ProcessLogger*>(nullptr);
    return *slot;
}

void writeNarrow(ProcessLogger* logger, int level, bool flushAfter, const char* format, va_list args) {
    if (!logger || log_detail::load(logger->cfg.output_) == 0) return;
    // A thread_local buffer keeps each thread's formatting apart without a lock and reuses its
    // allocation on later calls.
    thread_local std::vector<char> buf(kTextBuffer);
    buf[0] = '\0';
    std::size_t length = 0;
    // When the level is not in the enabled mask, the buffer stays empty but log_msg_i is still
    // called with a zero-length text.
    if (log_detail::load(logger->cfg.level_) & level) {
        // vsnprintf returns the length the whole text needs; a 100000-byte text writes 81919 bytes
        // plus a terminator and returns 100000, which the next line then cuts.
        const int n = std::vsnprintf(buf.data(), buf.size(), format, args);
        if (n > 0) length = static_cast<std::size_t>(n);
        // A text that did not fit is cut at the last whole character that did.
        if (length >= buf.size()) length = log_detail::cutUtf8(std::string_view(buf.data(), buf.size() - 1), buf.size() - 1).size();
    }
    logger->log_msg_i(nullptr, level, 0, std::string_view(buf.data(), length));
    if (flushAfter && logger->io) {
        logger->lock(kLogWaitForever);
        logger->io->flush();
        logger->unlock();
    }
}

void writeWide(ProcessLogger* logger, int level, bool flushAfter, const wchar_t* format, va_list args) {
    if (!logger || log_detail::load(logger->cfg.output_) == 0) return;
    thread_local std::vector<wchar_t> buf(kTextBuffer);
    buf[0] = L'\0';
    std::size_t length = 0;
    if (log_detail::load(logger->cfg.level_) & level) {
        const int n = std::vswprintf(buf.data(), buf.size(), format, args);
        // On overflow swprintf reports failure; keep what fitted.
        buf[buf.size() - 1] = L'\0';
        // A negative result stands for overflow or a format error, so the length is taken up to
        // the first terminator in what was written.
        length = n >= 0 ? static_cast<std::size_t>(n) : std::wcslen(buf.data());
    }
    logger->log_msg_i_w(nullptr, level, 0, std::wstring_view(buf.data(), length));
    if (flushAfter && logger->io) {
        logger->lock(kLogWaitForever);
        logger->io->flush();
        logger->unlock();
    }
}

}  // namespace

// Each generated writer fixes a level and whether it flushes, and passes its variable arguments on
// as one va_list.
#define SKYFOLD_LEVEL_WRITER(name, level, flushAfter, Ch, impl) \
    void name(ProcessLogger* logger, const Ch* format, ...) {   \
        va_list args;                                            \
        va_start(args, format);                                  \
        impl(logger, level, flushAfter, format, args);           \
        va_end(args);                                            \
    }

SKYFOLD_LEVEL_WRITER(log_err, ERR, true, char, writeNarrow)
SKYFOLD_LEVEL_WRITER(log_wan, WAN, true, char, writeNarrow)
SKYFOLD_LEVEL_WRITER(log_inf, INF, false, char, writeNarrow)
SKYFOLD_LEVEL_WRITER(log_vbs, VBS, false, char, writeNarrow)
SKYFOLD_LEVEL_WRITER(log_dbg, DBG, false, char, writeNarrow)
SKYFOLD_LEVEL_WRITER(log_err_w, ERR, true, wchar_t, writeWide)
SKYFOLD_LEVEL_WRITER(log_wan_w, WAN, true, wchar_t, writeWide)
SKYFOLD_LEVEL_WRITER(log_inf_w, INF, false, wchar_t, writeWide)
SKYFOLD_LEVEL_WRITER(log_vbs_w, VBS, false, wchar_t, writeWide)
SKYFOLD_LEVEL_WRITER(log_dbg_w, DBG, false, wchar_t, writeWide)
#undef SKYFOLD_LEVEL_WRITER

ProcessLogger* processLogger() { return loggerSlot().load(std::memory_order_acquire); }

int log_singleton_open(const ProcessLogCfg& cfg) {
    // Holding the mutex across the check and the creation means that concurrent first opens create
    // only one logger.
    std::lock_guard guard(singletonMutex());
    if (processLogger()) return 0;
    ProcessLogCfg copy = cfg;
    if (is_relative_log_path(copy.file_)) {
        std::string joined = module_dir(copy.module_);
        // If the join is refused, file_ stays relative as given.
        if (join_path(joined, copy.file_)) copy.file_ = joined;
    }
    auto* logger = new ProcessLogger();  // lives until the process ends
    const int rc = logger->open(&copy);
    // The pointer is published even when open returned an error, so later writers reach this
    // logger whatever rc was.
    loggerSlot().store(logger, std::memory_order_release);
    // The C library writes what is still buffered at exit without the lock, possibly while
    // another process rotates the file; write it out under the lock first. A thread that
    // keeps the lock past exit only costs the wait.
    std::atexit([] {
        ProcessLogger* lg = processLogger();
        if (!lg || !lg->io) return;
        // The wait is bounded to 1000, so a lock that is never released cannot hold up exit; on
        // timeout the buffered text is left to the C library.
        if (lg->lock(1000) == static_cast<int>(ERROR_TIMEOUT)) return;
        lg->io->flush();
        lg->unlock();
    });
    return rc;
}

int log_init(const ProcessLogCfg* cfg) {
    ProcessLogCfg config;
    config.output_ = LOG_OUT_FILE;
    // A given record replaces the defaults whole, output_ included.
    if (cfg) config = *cfg;
    std::vector<std::string> warnings;
    // Settings from the configuration source are applied over the record, and warnings go to the
    // console because they are produced before the logger opens.
    config.read_source(nullptr, &warnings);
    for (const std::string& w : warnings) consoleWrite(std::string_view(w + "\n"));
    // The module is forced to the executable, whatever the caller's record held.
    config.module_ = kLogModuleExecutable;
    return log_singleton_open(config);
}

int openProcessLogger() {
    ProcessLogCfg cfg;
    cfg.file_ = (applicationFolder() / "log" / "sky_fold.log").string();
    cfg.title_ = "Pemvale Logging File!";
    // 15 is CRT, ERR, WAN and INF together (1+2+4+8).
    cfg.level_ = 15;
    cfg.console_level_ = 15;
    cfg.cfg_file_.clear();
    cfg.cfg_section_.clear();
    return log_init(&cfg);
}

namespace {

// Holds the logger's lock across the write and the flush of ERR, WAN and INF lines, so
// the line and its flush are one step for other writers.
template <class Text, class Write>
void sinkWrite(int level, const Text& text, Write write) {
    ProcessLogger* logger = processLogger();
    if (!logger) return;
    // Only the exact values ERR, WAN and INF flush; a combined mask such as ERR|WAN takes the
    // unlocked path.
    const bool flushAfter = level == ERR || level == WAN || level == INF;
    if (!flushAfter) {
        write(logger, text);
        return;
    }
    logger->lock(kLogWaitForever);
    write(logger, text);
    if (logger->io) logger->io->flush();
    logger->unlock();
}

}  // namespace

void writeProcessLog(int level, const std::string& text) {
    // The text is passed as a "%s" argument, not as the format, so a percent sign in it is printed
    // as it is; it ends at its first NUL byte.
    sinkWrite(level, text, [level](ProcessLogger* logger, const std::string& t) {
        switch (level) {
            case ERR: log_err(logger, "%s", t.c_str()); break;
            case WAN: log_wan(logger, "%s", t.c_str()); break;
            case INF: log_inf(logger, "%s", t.c_str()); break;
            case VBS: log_vbs(logger, "%s", t.c_str()); break;
            case DBG: log_dbg(logger, "%s", t.c_str()); break;
            default: break;
        }
    });
}

void NarrowLogSink(int level, std::string text) {
    try {
        writeProcessLog(level, text);
    } catch (...) {
    }
    // The console echo happens for every level, including those that the switch does not write.
    consoleWrite(std::string_view(text));
}

void WideLogSink(int level, std::wstring text) {
    try {
        sinkWrite(level, text, [level](ProcessLogger* logger, const std::wstring& t) {
            switch (level) {
                case ERR: log_err_w(logger, L"%ls", t.c_str()); break;
                case WAN: log_wan_w(logger, L"%ls", t.c_str()); break;
                case INF: log_inf_w(logger, L"%ls", t.c_str()); break;
                case VBS: log_vbs_w(logger, L"%ls", t.c_str()); break;
                case DBG: log_dbg_w(logger, L"%ls", t.c_str()); break;
                default: break;
            }
        });
    } catch (...) {
    }
    consoleWrite(std::wstring_view(text));
}

}  // namespace skyfold
