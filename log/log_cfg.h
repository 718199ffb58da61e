// Logger configuration: the getter interface `Log_Cfg`, the record `Log_Cfg_T` with its
// defaults, and the configuration source `Log_Cfg_Heap_Reg` (an INI file; the registry
// does not exist on Linux, so its form always reports "not found").
//
// Values come in three layers: the record's defaults, the caller's values set in code,
// then `read_source`, which reads the INI file over the record. A record is a plain value:
// copy it freely. It belongs to one writer, which changes it only in its reload check.
// Nothing here throws except std::bad_alloc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "log/ini_reader.h"
#include "log/log_path.h"

namespace skyfold {

// Getter interface, in slot order. String getters return nullptr when there is no value.
struct Log_Cfg {
    virtual ~Log_Cfg() = default;
    virtual const char* file() const = 0;
    virtual const char* title() const = 0;
    virtual const char* cfg_file() const = 0;
    virtual const char* locale() const = 0;
    virtual std::uint64_t maxsize() const = 0;
    virtual bool overwrite() const = 0;
    virtual int output() const = 0;
    virtual int level() const = 0;
    virtual int style() const = 0;
    virtual int subjects() const = 0;
    virtual bool flush() const = 0;
    virtual int maxcount() const = 0;
    virtual int mode() const = 0;
    virtual bool head() const = 0;
    virtual std::intptr_t module() const = 0;
    virtual int console_level() const = 0;
    virtual int charset() const = 0;
    virtual std::int64_t start_time() const = 0;
    virtual std::uint64_t start_tick() const = 0;
};

// Output bits.
constexpr int LOG_OUT_FILE = 1;
constexpr int LOG_OUT_CONSOLE = 2;
constexpr int LOG_OUT_DEBUGGER = 4;
constexpr int LOG_OUT_MSGBOX = 8;

// Style bits of the line prefix; LOG_STYLE_NONE alone means no prefix and no banners.
constexpr int LOG_STYLE_SHORT_TIME = 1;
constexpr int LOG_STYLE_LONG_TIME = 2;
constexpr int LOG_STYLE_LEVEL = 4;
constexpr int LOG_STYLE_THREAD = 8;
constexpr int LOG_STYLE_LINE_END = 16;
constexpr int LOG_STYLE_SUBJECT = 32;
constexpr int LOG_STYLE_PROCESS = 64;
constexpr int LOG_STYLE_NONE = 256;

constexpr std::uint64_t kLogMinMaxSize = 81920;
constexpr std::size_t kLogListEntryMax = 399;

// Parses like a signed 32-bit strtol with base 0 (decimal, 0x hexadecimal, leading 0
// octal): leading spaces and a sign are accepted, parsing stops at the first character
// that does not fit, out-of-range values saturate, text without digits gives 0.
int parseCfgNumber(std::string_view text);
// Value words of `level` / `console_level` ("info" -> 15, ...) and `style` ("long" -> 126,
// ...); compared after lower-casing A-Z. nullopt when the text is no known word.
std::optional<int> levelFromWord(std::string_view text);
std::optional<int> styleFromWord(std::string_view text);
// Cuts at every "," or ";" outside quotes (' or ", kept in the entry), trims bytes 1-32
// from both ends, drops empty pieces, cuts a piece to kLogListEntryMax bytes.
std::vector<std::string> splitCfgList(std::string_view text);
// Modification time of `path` in nanoseconds since the epoch, 0 when it cannot be read.
std::int64_t cfgFileMtime(const std::string& path);

// Base of configuration sources.
struct Log_Cfg_Heap {
    virtual ~Log_Cfg_Heap() = default;
};

// The configuration source: an INI file section. Opening without a file name selects the
// registry form, which on Linux is absent: open and every read give ERROR_FILE_NOT_FOUND.
class Log_Cfg_Heap_Reg : public Log_Cfg_Heap {
public:
    static constexpr int kNotFound = 2;  // ERROR_FILE_NOT_FOUND

    ~Log_Cfg_Heap_Reg() override = default;
    // `file` null: registry form. A relative file name is made absolute against the
    // executable's directory. Returns 0, or kNotFound for the registry form.
    int open(std::string_view section, const char* file);
    // Reads `key` into `out` (the current text of `out` is the default). 0, or kNotFound.
    int read(std::string_view key, std::string& out) const;
    const std::string& path() const { return file_; }

private:
    std::string section_;
    std::string file_;
    bool useFile_ = false;
};

template <class SRC, class BASE>
class Log_Cfg_T : public BASE {
public:
    std::string file_ = "quil.log";
    std::string title_ = "Running Information";
    std::uint64_t maxsize_ = 0xA00000;
    int maxcount_ = 20;
    int output_ = LOG_OUT_FILE;
    int level_ = 7;
    int style_ = 255;
    int subjects_ = -1;
    bool overwrite_ = false;
    bool flush_ = false;
    bool head_ = true;
    bool precise_start_ = false;
    std::intptr_t module_ = 0;
    std::vector<std::string> include_;
    std::vector<std::string> exclude_;
    std::string cfg_file_;
    std::string cfg_section_ = "logger";
    std::int64_t cfg_mtime_ = 0;
    int mode_ = 0;
    int scramble_ = 0;
    std::string locale_ = ".ACP";
    int console_level_ = 7;
    int charset_ = 0;
    std::int64_t start_time_ = 0;
    std::uint64_t start_tick_ = 0;

    const char* file() const override { return file_.c_str(); }
    const char* title() const override { return title_.c_str(); }
    const char* cfg_file() const override { return cfg_file_.c_str(); }
    const char* locale() const override { return locale_.c_str(); }
    std::uint64_t maxsize() const override { return maxsize_; }
    bool overwrite() const override { return overwrite_; }
    int output() const override { return output_; }
    int level() const override { return level_; }
    int style() const override { return style_; }
    int subjects() const override { return subjects_; }
    bool flush() const override { return flush_; }
    int maxcount() const override { return maxcount_; }
    int mode() const override { return mode_; }
    bool head() const override { return head_; }
    std::intptr_t module() const override { return module_; }
    int console_level() const override { return console_level_; }
    int charset() const override { return charset_; }
    std::int64_t start_time() const override { return start_time_; }
    std::uint64_t start_tick() const override { return start_tick_; }

    // Copies what another configuration offers through its getters. Leaves include,
    // exclude, cfg_file, cfg_section and precise_start; clears scramble and cfg_mtime.
    void load_from(const Log_Cfg& o) {
        maxsize_ = o.maxsize();
        maxcount_ = o.maxcount();
        overwrite_ = o.overwrite();
        output_ = o.output();
        level_ = o.level();
        style_ = o.style();
        subjects_ = o.subjects();
        module_ = o.module();
        flush_ = o.flush();
        mode_ = o.mode();
        head_ = o.head();
        if (const char* s = o.locale()) locale_ = s;
        console_level_ = o.console_level();
        charset_ = o.charset();
        if (const char* s = o.file()) file_ = s;
        if (const char* s = o.title()) title_ = s;
        start_time_ = o.start_time();
        start_tick_ = o.start_tick();
        scramble_ = 0;
        cfg_mtime_ = 0;
    }

    // Reads the source over this record: the INI file `name`, or cfg_file when `name` is
    // null. Missing files and keys change nothing except where the key table says so.
    // `warnings`, when given, receives one line per value that is no number and no word.
    int read_source(const char* name = nullptr, std::vector<std::string>* warnings = nullptr) {
        SRC src;
        src.open(cfg_section_, name ? name : cfg_file_.c_str());
        if (name) cfg_file_ = name;
        if (is_relative_log_path(cfg_file_)) cfg_file_ = module_dir(kLogModuleExecutable) + cfg_file_;
        cfg_mtime_ = cfgFileMtime(cfg_file_);

        auto get = [&](std::string_view key) {
            std::string v;
            if (src.read(key, v) != 0) v.clear();
            return v;
        };
        std::string v;
        if (!(v = get("output")).empty()) output_ = parseCfgNumber(v);
        if (!(v = get("subjects")).empty()) subjects_ = parseCfgNumber(v);
        if (!(v = get("maxsize")).empty())
            maxsize_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(parseCfgNumber(v)));
        v = get("overwrite");
        overwrite_ = !v.empty() && parseCfgNumber(v) != 0;
        v = get("flush");
        flush_ = !v.empty() && parseCfgNumber(v) != 0;
        if (!(v = get("maxcount")).empty()) maxcount_ = parseCfgNumber(v);
        if (!(v = get("mode")).empty()) mode_ = parseCfgNumber(v);
        if (!(v = get("head")).empty()) head_ = parseCfgNumber(v) != 0;
        if (!(v = get("locale")).empty()) locale_ = v;
        if (!(v = get("charset")).empty()) {
            const int c = parseCfgNumber(v);
            if (c >= 0 && c <= 2) charset_ = c;
        }
        const bool levelGiven = !(v = get("level")).empty();
        if (levelGiven) level_ = levelValue("level", v, warnings);
        if (!(v = get("style")).empty()) {
            style_ = parseCfgNumber(v);
            if (auto w = styleFromWord(v)) style_ = *w;
            else if (style_ == 0 && !looksNumeric(v)) warn(warnings, "style", v);
        }
        const bool consoleGiven = !(v = get("console_level")).empty();
        if (consoleGiven) console_level_ = levelValue("console_level", v, warnings);
        if (!(v = get("title")).empty()) title_ = v;
        if (!(v = get("file")).empty()) file_ = v;
        if (!(v = get("include")).empty())
            for (auto& e : splitCfgList(v)) include_.push_back(std::move(e));
        if (!(v = get("exclude")).empty())
            for (auto& e : splitCfgList(v)) exclude_.push_back(std::move(e));

        if (levelGiven && !consoleGiven) console_level_ = level_;
        if (maxsize_ < kLogMinMaxSize) maxsize_ = kLogMinMaxSize;
        return 0;
    }

private:
    static bool looksNumeric(std::string_view v) {
        std::size_t i = 0;
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
        if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
        return i < v.size() && v[i] >= '0' && v[i] <= '9';
    }
    static void warn(std::vector<std::string>* warnings, std::string_view key, std::string_view value) {
        if (warnings)
            warnings->push_back("logger configuration: " + std::string(key) + " value \"" + std::string(value) +
                                "\" is no number and no known word; it counts as 0");
    }
    static int levelValue(std::string_view key, const std::string& v, std::vector<std::string>* warnings) {
        int n = parseCfgNumber(v);
        if (n == 0) {
            if (auto w = levelFromWord(v)) n = *w;
            else if (!looksNumeric(v)) warn(warnings, key, v);
        }
        return n;
    }
};

}  // namespace skyfold
