// The log writer: Log_Impl_T<IO, LOCK, CFG> turns a level and a text into one line with a
// prefix, e.g. "[24/01/31-09:05:07 042][INF][Px1a2c][Tx0b10] start", and sends it to the
// outputs chosen by the configuration: the log file (IO, rotated at maxsize), standard
// output, and standard error standing in for the debugger and the message box.
//
// Threads: any thread may write lines; open/close must not race with writers. All file
// work (size check, rotation, write, flush, banners) happens under LOCK, a lock shared by
// every process that logs under the same title, so lines of several processes never mix.
// The reload check changes a few whole integers of `cfg` under the lock while writers read
// them without it (atomic accesses).
// Errors: writing never throws; failures inside a line are reported on standard output
// and the line is dropped. open returns 0 or an errno.
#pragma once

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/log_cfg.h"
#include "log/log_clock.h"
#include "log/log_format.h"
#include "log/log_io_file.h"
#include "log/log_lock.h"
#include "log/log_path.h"
#include "platform/console.h"
#include "platform/text.h"

namespace skyfold {

// Longest line (prefix, text and line end) in characters; longer texts are cut.
constexpr std::size_t kLogLineMax = 81919;

namespace log_detail {

template <class T>
T load(T& field) {
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}
template <class T>
void store(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

// Holds a Log_Mutex for a scope; a null mutex holds nothing.
class LockHold {
public:
    explicit LockHold(Log_Mutex* m) : m_(m) {
        if (m_) m_->lock(kLogWaitForever);
    }
    ~LockHold() {
        if (m_) m_->unlock();
    }
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;

private:
    Log_Mutex* m_;
};

inline void writeStderr(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Files below `dir` whose names are stem + "_" + anything + ".log", in matching folders
// too (not following links), as "dir/name" normalised.
void listRotatedCopies(const std::string& dir, const std::string& stem, std::vector<std::string>& out, int depth = 0);

// Cuts a UTF-8 text to at most `max` bytes without splitting a character.
inline std::string_view cutUtf8(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s;
    while (max > 0 && (static_cast<unsigned char>(s[max]) & 0xC0) == 0x80) --max;
    return s.substr(0, max);
}

}  // namespace log_detail

template <class IO, class LOCK, class CFG>
class Log_Impl_T {
public:
    CFG cfg;
    IO* io = nullptr;
    bool owns_io = true;
    Log_Mutex* lock_obj = nullptr;
    bool owns_lock = false;
    std::atomic<std::int64_t> last_check{0};
    bool console_allocated = false;  // Linux processes always have standard output

    Log_Impl_T() = default;
    Log_Impl_T(const Log_Impl_T&) = delete;
    Log_Impl_T& operator=(const Log_Impl_T&) = delete;
    virtual ~Log_Impl_T() { close(); }

    // The clocks for time stamps and the reload check; the system clock unless a test sets
    // another one before open. Not owned.
    void set_clock(const LogClock* clock) { clock_ = clock ? clock : &LogClock::system(); }

    virtual int open(const CFG* config = nullptr, IO* output = nullptr, std::intptr_t extra = 0) {
        close();
        if (output && output->get_cfg()) cfg.load_from(*output->get_cfg());
        if (config) cfg = *config;

        if (cfg.start_time_ == 0) {
            if (cfg.precise_start_) {
                const std::int64_t first = clock_->wallSeconds();
                while (clock_->wallSeconds() == first) ::usleep(1000);
            }
            // The start second and the start tick describe the same moment: the tick is taken
            // back to the beginning of the wall-clock second it falls in, so time stamps follow
            // the wall clock to the millisecond instead of lagging by the second's fraction.
            const std::uint64_t tick = clock_->tickMs();
            const std::int64_t wallMs = clock_->wallMilliseconds();
            const std::int64_t second = wallMs >= 0 ? wallMs / 1000 : (wallMs - 999) / 1000;
            const auto fraction = static_cast<std::uint64_t>(wallMs - second * 1000);
            cfg.start_time_ = second;
            cfg.start_tick_ = tick > fraction ? tick - fraction : 1;
        }

        const std::string& loc = cfg.locale_;
        if (!loc.empty() && loc != "null" && loc != "skip") {
            // ".ACP" (the system's code page) and "empty" both mean the user's locale here.
            std::setlocale(LC_ALL, (loc == ".ACP" || loc == "empty") ? "" : loc.c_str());
        }

        if (output && output->get_lock()) {
            lock_obj = output->get_lock();
            owns_lock = false;
        } else {
            std::string name = "Quil_Logger_Mutex_" + cfg.title_;
            for (char& c : name)
                if (c == ' ') c = '_';
            auto* m = new LOCK();
            if (const int rc = m->open(name.c_str()); rc != 0) {
                consoleWrite(std::string_view("Log_Impl_T::open open lock name " + name +
                                              " failed, error = " + std::to_string(rc) + ".\n"));
            }
            lock_obj = m;
            owns_lock = true;
        }

        if (cfg.output_ & LOG_OUT_FILE) {
            log_detail::LockHold hold(lock_obj);
            if (output) {
                io = output;
                owns_io = false;
            } else {
                io = new IO();
                owns_io = true;
                io->set_lock(lock_obj);
                std::string dir = cfg.file_;
                normalize_path(dir);
                if (const std::size_t slash = dir.rfind('/'); slash != std::string::npos) {
                    dir.resize(slash + 1);
                    make_dirs(dir);
                }
                if (const int rc = io->open(cfg.file_.c_str(), lock_obj, cfg.mode_, extra); rc != 0) return rc;
                if (cfg.head_) write_head(true);
            }
            io->set_cfg(&cfg);
        } else if (output) {
            io = output;
            owns_io = false;
        }
        return 0;
    }

    virtual int close() {
        if (io) {
            log_detail::LockHold hold(lock_obj);
            if (owns_io) {
                if (cfg.head_ && io->handle()) write_tail(true);
                io->close();
                delete io;
            }
            io = nullptr;
        }
        if (owns_lock && lock_obj) {
            lock_obj->close();
            delete lock_obj;
        }
        lock_obj = nullptr;
        owns_lock = false;
        return 0;
    }

    virtual int lock(std::uint32_t timeoutMs) {
        return lock_obj ? lock_obj->lock(timeoutMs) : static_cast<int>(0xFFFFFFFFu);
    }
    virtual int unlock() { return lock_obj ? lock_obj->unlock() : static_cast<int>(0xFFFFFFFFu); }

    virtual int log_msg_w(int level, std::wstring_view text) { return log_msg_i_w(nullptr, level, 0, text); }
    virtual int log_msg(int level, std::string_view text) { return log_msg_i(nullptr, level, 0, text); }

    // One wide line. Filters apply as to narrow lines (entries compared as wide text).
    // Returns 0 when the line went out or was filtered, -1 when it failed.
    virtual int log_msg_i_w(const char* subject, int level, int styleOverride, std::wstring_view text) {
        try {
            check_reload();
            const int style = styleOverride ? styleOverride : log_detail::load(cfg.style_);
            const int output = log_detail::load(cfg.output_);
            if (output == 0 || (log_detail::load(cfg.level_) & level) == 0) return 0;
            if (!passes_filters(subject, text)) return 0;

            std::string prefix;
            build_prefix(prefix, subject, level, style);
            thread_local std::wstring line;
            line.clear();
            line += utf8ToWide(prefix);
            line += L' ';
            const std::size_t room = kLogLineMax - line.size() - 1;
            line += text.substr(0, room);
            if ((style & LOG_STYLE_LINE_END) && !endsWithLineEnd(line)) line += L'\n';

            if ((output & LOG_OUT_FILE) && io) {
                log_detail::LockHold hold(lock_obj);
                if (rotation_due(line.size())) backup();
                if (cfg.charset_ == 1) io->write_s(wideToUtf8(line));
                else io->write_w(line);
                if (log_detail::load(cfg.flush_)) io->flush();
            }
            if ((output & LOG_OUT_CONSOLE) && (log_detail::load(cfg.console_level_) & level)) consoleWrite(line);
            if (output & (LOG_OUT_DEBUGGER | LOG_OUT_MSGBOX)) {
                const std::string narrow = wideToUtf8(line);
                if (output & LOG_OUT_DEBUGGER) log_detail::writeStderr(narrow);
                if (output & LOG_OUT_MSGBOX) log_detail::writeStderr("[Logger] " + narrow);
            }
            return 0;
        } catch (...) {
            consoleWrite(std::string_view("\nLog_Impl_T<IO, LOCK, CFG>::log_msg_i_w catch exception CATCHED.\n"));
            return -1;
        }
    }

    // One narrow (UTF-8) line; see log_msg_i_w for the result.
    virtual int log_msg_i(const char* subject, int level, int styleOverride, std::string_view text) {
        try {
            check_reload();
            const int style = styleOverride ? styleOverride : log_detail::load(cfg.style_);
            const int output = log_detail::load(cfg.output_);
            if (output == 0 || (log_detail::load(cfg.level_) & level) == 0) return 0;
            if (!passes_filters(subject, text)) return 0;

            thread_local std::string line;
            line.clear();
            build_prefix(line, subject, level, style);
            if (!line.empty()) line += ' ';
            line += log_detail::cutUtf8(text, kLogLineMax - line.size() - 1);
            if ((style & LOG_STYLE_LINE_END) && !endsWithLineEnd(line)) line += '\n';

            if ((output & LOG_OUT_FILE) && io) {
                log_detail::LockHold hold(lock_obj);
                if (rotation_due(line.size())) backup();
                if (cfg.charset_ == 2) io->write_w(utf8ToWide(line));
                else io->write(line.data(), line.size());
                if (log_detail::load(cfg.flush_)) io->flush();
            }
            if ((output & LOG_OUT_CONSOLE) && (log_detail::load(cfg.console_level_) & level)) consoleWrite(line);
            if (output & LOG_OUT_DEBUGGER) log_detail::writeStderr(line);
            if (output & LOG_OUT_MSGBOX) log_detail::writeStderr("[" + cfg.title_ + "] " + line);
            return 0;
        } catch (...) {
            consoleWrite(std::string_view("\nLog_Impl_T<IO, LOCK, CFG>::log_msg_i catch exception CATCHED.\n"));
            return -1;
        }
    }

    virtual long write_raw(const void* bytes, std::size_t length) {
        if (!io) return -1;
        log_detail::LockHold hold(lock_obj);
        return static_cast<long>(io->write(bytes, length));
    }

    virtual int write_rule(char c) {
        if (!io || !io->handle()) return 0;
        log_detail::LockHold hold(lock_obj);
        std::string rule(80, c);
        rule += '\n';
        if (cfg.charset_ == 2) io->write_w(utf8ToWide(rule));
        else io->write_s(rule);
        io->flush();
        return 0;
    }

    virtual char* format_hex(unsigned value, char* buffer, std::size_t size) {
        if (buffer && size > 8) std::snprintf(buffer, size, "%8x", value);
        return buffer;
    }

    virtual const char* level_name(int level) { return logLevelName(level); }
    virtual std::size_t scramble(void* /*bytes*/, std::size_t length) { return length; }
    virtual bool is_valid() { return true; }
    virtual bool subject_enabled(int n) {
        return n > 31 || n < 0 || (static_cast<std::uint32_t>(cfg.subjects_) >> n) & 1u;
    }

    // Head banner: "Created" when `created`, else "Continued". Caller holds the lock.
    virtual void write_head(bool created) {
        if (!io || cfg.style_ == LOG_STYLE_NONE) return;
        std::string time;
        append_time(time, LogTimeForm::Long);
        write_banner(logHeadBanner(cfg.title_, created, time, executable_path(), logProcessId(), logVersionText()));
    }

    // Tail banner: "End" when `end`, else "Continue". Caller holds the lock.
    virtual void write_tail(bool end) {
        if (!io || cfg.style_ == LOG_STYLE_NONE) return;
        std::string time;
        append_time(time, LogTimeForm::Long);
        write_banner(logTailBanner(cfg.title_, end, time, logProcessId()));
    }

    // Moves the full log aside under a time-stamped name (or empties it in place when
    // `overwrite` is set), pruning old copies first. Caller holds the lock. 0 or errno.
    virtual int backup() {
        if (!io) return -1;
        std::string name = cfg.file_;
        if (!cfg.overwrite_) name = backup_name();
        if (cfg.maxcount_ > 0) prune_copies();
        if (cfg.head_) write_tail(false);
        const int rc = io->backup_to(name.c_str());
        if (cfg.head_) write_head(false);
        return rc;
    }

    virtual char* format_time(char* buffer, std::size_t size, bool fileNameForm, bool shortForm) {
        if (!buffer || size == 0) return buffer;
        std::string s;
        append_time(s, fileNameForm ? LogTimeForm::FileName : shortForm ? LogTimeForm::Short : LogTimeForm::Long);
        const std::size_t n = std::min(s.size(), std::min<std::size_t>(size - 1, 127));
        s.copy(buffer, n);
        buffer[n] = '\0';
        return buffer;
    }

    // Re-reads the configuration file when more than 10 s have passed since the last check
    // and its modification time changed; takes over output, level, flush, style and
    // console_level (set to the new level).
    virtual void check_reload() {
        const std::int64_t now = clock_->wallSeconds();
        if (now - last_check.load(std::memory_order_relaxed) <= 10) return;
        log_detail::LockHold hold(lock_obj);
        if (now - last_check.load(std::memory_order_relaxed) <= 10) return;  // another thread did it
        const std::int64_t mtime = cfgFileMtime(cfg.cfg_file_);
        if (mtime != cfg.cfg_mtime_) {
            cfg.cfg_mtime_ = mtime;
            CFG copy = cfg;
            std::vector<std::string> warnings;
            copy.read_source(nullptr, &warnings);
            for (const std::string& w : warnings) consoleWrite(std::string_view(w + "\n"));
            log_detail::store(cfg.output_, copy.output_);
            log_detail::store(cfg.level_, copy.level_);
            log_detail::store(cfg.flush_, copy.flush_);
            log_detail::store(cfg.style_, copy.style_);
            log_detail::store(cfg.console_level_, copy.level_);
        }
        last_check.store(now, std::memory_order_relaxed);
    }

    // The backup name for a rotation now: the log file's name without its extension, "_",
    // the file-name time stamp, ".log"; "_001" ... is added when that name is taken, so two
    // rotations within one second never overwrite a copy.
    std::string backup_name() {
        std::string base = cfg.file_;
        const std::size_t slash = base.find_last_of("/\\");
        const std::size_t dot = base.rfind('.');
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) base.resize(dot);
        base += '_';
        append_time(base, LogTimeForm::FileName);
        std::string name = base + ".log";
        struct stat st {};
        for (int n = 1; n <= 999 && ::lstat(name.c_str(), &st) == 0; ++n) {
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, "_%03d.log", n);
            name = base + suffix;
        }
        return name;
    }

private:
    const LogClock* clock_ = &LogClock::system();

    // The next `length` bytes would take the file past maxsize (a count says so, and the
    // file itself confirms it). Caller holds the lock.
    bool rotation_due(std::uint64_t length) {
        const std::uint64_t max = cfg.maxsize_;
        return io->size() + length > max && io->measured_size() + length > max;
    }

    template <class S>
    static bool endsWithLineEnd(const S& line) {
        return !line.empty() && (line.back() == '\n' || line.back() == '\r');
    }

    template <class Ch>
    bool passes_filters(const char* subject, std::basic_string_view<Ch> text) const {
        if (cfg.exclude_.empty() && cfg.include_.empty()) return true;
        auto matches = [&](const std::string& entry) {
            if (subject && entry == subject) return true;
            if constexpr (sizeof(Ch) == 1) return text.find(entry) != std::string_view::npos;
            else return text.find(utf8ToWide(entry)) != std::wstring_view::npos;
        };
        for (const std::string& e : cfg.exclude_)
            if (matches(e)) return false;
        if (cfg.include_.empty()) return true;
        for (const std::string& e : cfg.include_)
            if (matches(e)) return true;
        return false;
    }

    void append_time(std::string& out, LogTimeForm form) const {
        const std::int64_t start = cfg.start_time_;
        const std::uint64_t startTick = cfg.start_tick_;
        const std::int64_t wall = clock_->wallSeconds();
        if (startTick != 0 && wall >= start) {
            const std::uint64_t elapsed = clock_->tickMs() - startTick;
            appendLogTime(out, start + static_cast<std::int64_t>(elapsed / 1000), static_cast<unsigned>(elapsed % 1000),
                          form);
        } else {
            appendLogTime(out, wall, static_cast<unsigned>(clock_->tickMs() % 1000), form);
        }
    }

    void build_prefix(std::string& out, const char* subject, int level, int style) const {
        char buf[64];
        if (style & LOG_STYLE_LONG_TIME) {
            out += '[';
            append_time(out, LogTimeForm::Long);
            out += ']';
        } else if (style & LOG_STYLE_SHORT_TIME) {
            out += '[';
            append_time(out, LogTimeForm::Short);
            out += ']';
        }
        if (style & LOG_STYLE_LEVEL) {
            out += '[';
            out += logLevelName(level);
            out += ']';
        }
        if (style & LOG_STYLE_PROCESS) {
            out.append(buf, static_cast<std::size_t>(std::snprintf(buf, sizeof buf, "[Px%04x]",
                                                                   static_cast<unsigned>(logProcessId()))));
        }
        if (style & LOG_STYLE_THREAD) {
            out.append(buf, static_cast<std::size_t>(std::snprintf(buf, sizeof buf, "[Tx%04x]",
                                                                   static_cast<unsigned>(logThreadId()))));
        }
        if ((style & LOG_STYLE_SUBJECT) && subject) {
            out.append(buf, static_cast<std::size_t>(std::snprintf(buf, sizeof buf, "[%-8.8s]", subject)));
        }
    }

    void write_banner(const std::string& text) {
        if (cfg.charset_ == 2) io->write_w(utf8ToWide(text));
        else io->write_s(text);
        io->flush();
    }

    void prune_copies() {
        std::string file = cfg.file_;
        normalize_path(file);
        const std::size_t slash = file.rfind('/');
        std::string dir = slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
        if (dir.empty()) dir = "./";
        std::string stem = slash == std::string::npos ? file : file.substr(slash + 1);
        if (const std::size_t dot = stem.rfind('.'); dot != std::string::npos) stem.resize(dot);
        std::vector<std::string> copies;
        log_detail::listRotatedCopies(dir, stem, copies);
        std::sort(copies.begin(), copies.end());
        if (copies.empty() || copies.size() < static_cast<std::size_t>(cfg.maxcount_)) return;
        ::unlink(copies[copies.size() >= 2 ? 1 : 0].c_str());  // the oldest copy stays
    }
};

}  // namespace skyfold
