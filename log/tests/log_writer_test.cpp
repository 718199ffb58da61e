/*
 * Drives ProcessLogger inside the test process against files in a private temporary folder, with a
 * ManualClock so that every time stamp and banner can be predicted exactly. The fixture pins the
 * time zone and points lock files into the folder; config() gives each case the same base
 * settings, and open() attaches the clock before the file is opened. Expected banners are rebuilt
 * by head() and tail(), and writeUntilRotated() pushes a logger through a given number of
 * rotations. The cases cover line prefixes, filters, outputs, reloading, open modes, rotation and
 * copy naming, failures and concurrent threads.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "log/process_logger.h"
#include "log/tests/log_test_support.h"

namespace skyfold {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// The rule line that opens and closes every banner: 61 '=' signs and a line end.
const std::string kRule = std::string(61, '=') + "\n";

// Formats like the Px/Tx prefix fields: lowercase hex, at least four digits, so 26 gives "001a"
// and 74565 gives "12345".
std::string hex4(long v) {
    char b[32];
    std::snprintf(b, sizeof b, "%04lx", v);
    return b;
}

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced again
// and the loop cannot run forever.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    return s;
}

// Only regular files, sorted by name; the "run" folder for lock files that SetUp creates is left
// out of every listing.
std::vector<std::string> filesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class LogWriterTest : public ::testing::Test {
protected:
    // UTC makes the formatted times the same on every host; tzset applies the new TZ to the C time
    // functions before any logger formats a time.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        // Lock files are created under XDG_RUNTIME_DIR, so they stay inside the test's folder.
        fs::create_directory(tmp.path() / "run");
        ::setenv("XDG_RUNTIME_DIR", (tmp.path() / "run").c_str(), 1);
    }

    // Level and console level 15 let INF through but not VBS (see the filter test); head_ off
    // keeps banners out of files unless a test asks for them.
    ProcessLogCfg config(const std::string& name) const {
        ProcessLogCfg c;
        c.file_ = tmp / name;
        c.title_ = "Writer Test";
        c.level_ = 15;
        c.console_level_ = 15;
        c.head_ = false;
        c.locale_ = "skip";
        return c;
    }

    // The clock is set before open so that the open-time banner is stamped by the manual clock;
    // EXPECT rather than ASSERT still hands back the logger if open fails.
    std::unique_ptr<ProcessLogger> open(const ProcessLogCfg& c) {
        auto logger = std::make_unique<ProcessLogger>();
        logger->set_clock(&clock);
        EXPECT_EQ(logger->open(&c), 0);
        return logger;
    }

    // The head banner as a reader of the file expects it.
    std::string head(const std::string& title, const char* kind, const std::string& time) const {
        // Rebuilds the head banner byte for byte: the application path is read from
        // /proc/self/exe, and the pid appears in decimal and again in hex4 form.
        const std::string pid = std::to_string(::getpid());
        return kRule + "\tOstrand log file\n\tSubject:\t" + title + "\n\t" + kind + "-Time:\t" + time +
               "\n\tApplication:\t" + fs::read_symlink("/proc/self/exe").string() + "\n\tPID: " + pid + " (0x" +
               hex4(::getpid()) + ") Version: " + SKYFOLD_TEST_VERSION + "\n" + kRule;
    }
    // The tail banner: "End" when a logger closes, "Continue" when the file rotates.
    std::string tail(const std::string& title, const char* kind, const std::string& time) const {
        return kRule + "\t" + title + " " + kind + "-Time: " + time + "\n\tPID: " + std::to_string(::getpid()) +
               " (0x" + hex4(::getpid()) + ")\n" + kRule;
    }

    TempFolder tmp;
    ManualClock clock;
};

// The case names say what each style value turns on; the text is logged 42 ms after open, which is
// why every time stamp ends in " 042".
TEST_F(LogWriterTest, LinePrefixFollowsStyleBits) {
    struct Case {
        const char* name;
        int style;
        const char* subject;
        std::string text;
        bool wide;
        std::string expected;  // {P} process id, {T} thread id
    };
    const Case cases[] = {
        {"all", 255, nullptr, "start", false, "[24/01/31-09:05:07 042][INF][Px{P}][Tx{T}] start\n"},
        {"statement text keeps its line end", 255, nullptr, "start\n", false,
         "[24/01/31-09:05:07 042][INF][Px{P}][Tx{T}] start\n"},
        {"short", 61, "net", "start", false, "[09:05:07 042][INF][Tx{T}][net     ] start\n"},
        {"long cuts the subject", 126, "averylongsubject", "start", false,
         "[24/01/31-09:05:07 042][INF][Px{P}][Tx{T}][averylon] start\n"},
        {"subject bit without subject", 32 | 16, nullptr, "start", false, "start\n"},
        {"none", 256, nullptr, "start", false, "start"},
        {"carriage return ends a line", 255, nullptr, "start\r", false,
         "[24/01/31-09:05:07 042][INF][Px{P}][Tx{T}] start\r"},
        {"level only, no line end bit", 4, nullptr, "start", false, "[INF] start"},
        {"percent signs are text", 16, nullptr, "100%s %d", false, "100%s %d\n"},
        {"wide none keeps one space", 256, nullptr, "start", true, " start"},
        {"wide all", 255, nullptr, "启动", true, "[24/01/31-09:05:07 042][INF][Px{P}][Tx{T}] 启动\n"},
    };
    // The Tx field carries the kernel thread id, which is read with SYS_gettid rather than taken
    // from std::thread.
    const std::string pid = hex4(::getpid());
    const std::string tid = hex4(::syscall(SYS_gettid));
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessLogCfg cfg = config("style" + std::to_string(n++) + ".log");
        cfg.style_ = c.style;
        auto logger = open(cfg);
        clock.advanceMs(42);
        if (c.wide) logger->log_msg_i_w(c.subject, INF, 0, utf8ToWide(c.text));
        else logger->log_msg_i(c.subject, INF, 0, c.text);
        logger->close();
        clock.tick -= 42;
        // The {P} and {T} placeholders are swapped for the hex ids before the comparison.
        EXPECT_EQ(readFile(cfg.file_), replaceAll(replaceAll(c.expected, "{P}", pid), "{T}", tid));
    }
}

// The logger starts part-way through a wall-clock second: its lines still carry the wall
// clock's own time, not one that lags by that second's fraction.
TEST_F(LogWriterTest, TimeStampsMatchTheWallClockWhateverTheStartFraction) {
    // Wall time is kFixedSecond*1000 + fractionMs + (tick - 5000000); the start fraction shifts
    // the wall clock, not the tick.
    struct Case {
        std::int64_t startFraction;
        const char* expected;  // 42 ms after the start
    };
    // Traced with 999: 999 + 42 = 1041 ms past the fixed second, so the line reads the next second
    // with 041 ms.
    const Case cases[] = {
        {0, "[09:05:07 042] x\n"},
        {250, "[09:05:07 292] x\n"},
        {870, "[09:05:07 912] x\n"},
        {999, "[09:05:08 041] x\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.startFraction);
        clock.fractionMs = c.startFraction;
        ProcessLogCfg cfg = config("fraction" + std::to_string(n++) + ".log");
        cfg.style_ = LOG_STYLE_SHORT_TIME | LOG_STYLE_LINE_END;
        auto logger = open(cfg);
        clock.advanceMs(42);
        logger->log_msg_i(nullptr, INF, 0, "x");
        logger->close();
        clock.tick -= 42;
        EXPECT_EQ(readFile(cfg.file_), c.expected);
    }
    clock.fractionMs = 0;
}

// The log holds user ids, serial numbers and paths: its folders and the file are the user's
// alone, whatever the umask, and a log left readable by others is made private.
TEST_F(LogWriterTest, LogFileAndItsFoldersArePrivate) {
    // With umask 022 a plain create would give 0755 folders and a 0644 file, so the expected
    // 0700/0600 modes must come from the logger itself.
    const mode_t oldMask = ::umask(022);
    ProcessLogCfg fresh = config("logs/deeper/private.log");
    auto logger = open(fresh);
    logger->log_msg(INF, "user 1000, serial 1234");
    logger->close();
    ProcessLogCfg earlier = config("earlier.log");
    writeFile(earlier.file_, "old lines\n");
    // A file that already exists with mode 0644 is opened and closed again, and must come out
    // 0600.
    fs::permissions(earlier.file_, fs::perms(0644));
    open(earlier)->close();
    ::umask(oldMask);

    const auto modeOf = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777u; };
    EXPECT_EQ(modeOf(tmp.path() / "logs"), 0700u);
    EXPECT_EQ(modeOf(tmp.path() / "logs/deeper"), 0700u);
    EXPECT_EQ(modeOf(fresh.file_), 0600u);
    EXPECT_EQ(modeOf(earlier.file_), 0600u);
}

TEST_F(LogWriterTest, LevelNames) {
    // Traced from the table: 0 and 1 map to CRT, 3 and 4 to WAN, 5 through 8 to INF, and 257, 512
    // and -1 all map to UNK.
    const std::pair<int, const char*> cases[] = {
        {0, "CRT"},   {1, "CRT"},   {2, "ERR"},   {3, "WAN"},   {4, "WAN"},    {5, "INF"},   {8, "INF"},
        {16, "VBS"},  {32, "DBG"},  {33, "PRF"},  {128, "TRC"}, {256, "SPK"},  {257, "UNK"}, {512, "UNK"},
        {-1, "UNK"},
    };
    ProcessLogger logger;
    for (const auto& [level, name] : cases) EXPECT_STREQ(logger.level_name(level), name) << "level " << level;
}

TEST_F(LogWriterTest, LevelMaskAndFiltersDecideWhatIsWritten) {
    struct Case {
        const char* name;
        std::vector<std::string> include, exclude;
        std::string expected;
    };
    // Every line has subject "sub", so excluding "sub" drops all of them and including "sub" keeps
    // all of them; "verbose net" never shows up because of the level mask.
    const Case cases[] = {
        // wide lines always carry the space after the (here empty) prefix
        {"no filters", {}, {}, "keep net\nsecret stuff\n wide net\n"},
        {"exclude by text", {}, {"secret"}, "keep net\n wide net\n"},
        {"exclude by subject", {}, {"sub"}, ""},
        {"include by text", {"net"}, {}, "keep net\n wide net\n"},
        {"include by subject", {"sub"}, {}, "keep net\nsecret stuff\n wide net\n"},
        {"exclude wins over include", {"net"}, {"keep"}, " wide net\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessLogCfg cfg = config("filter" + std::to_string(n++) + ".log");
        cfg.style_ = LOG_STYLE_LINE_END;
        cfg.include_ = c.include;
        cfg.exclude_ = c.exclude;
        auto logger = open(cfg);
        logger->log_msg_i("sub", INF, 0, "keep net");
        logger->log_msg_i("sub", VBS, 0, "verbose net");  // not in the level mask 15
        logger->log_msg_i("sub", ERR, 0, "secret stuff");
        logger->log_msg_i_w("sub", INF, 0, L"wide net");
        logger->close();
        EXPECT_EQ(readFile(cfg.file_), c.expected);
    }
}

// Sends one of the standard streams into a file for a scope.
class CapturedFd {
public:
    // The original descriptor is saved with dup so that the destructor can put it back with dup2.
    CapturedFd(int fd, const std::string& path) : fd_(fd), saved_(::dup(fd)) {
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, fd_);
        ::close(file);
    }
    // Restoring on scope exit puts stdout and stderr back before the test reads the capture files.
    ~CapturedFd() {
        ::dup2(saved_, fd_);
        ::close(saved_);
    }
    CapturedFd(const CapturedFd&) = delete;
    CapturedFd& operator=(const CapturedFd&) = delete;

private:
    int fd_, saved_;
};

TEST_F(LogWriterTest, OutputBitsChooseWhereLinesGo) {
    struct Case {
        const char* name;
        int output, consoleLevel;
        std::string file, out, err;
    };
    // Console level 2 leaves INF lines off the console while the file still gets them; the
    // debugger and message-box outputs land on stderr in these cases, with a "[title] " or
    // "[Logger] " caption.
    const Case cases[] = {
        {"file only", LOG_OUT_FILE, 15, "n\n w\n", "", ""},
        {"console", LOG_OUT_FILE | LOG_OUT_CONSOLE, 15, "n\n w\n", "n\n w\n", ""},
        {"console level filters the console only", LOG_OUT_FILE | LOG_OUT_CONSOLE, 2, "n\n w\n", "", ""},
        {"debugger", LOG_OUT_DEBUGGER, 15, "", "", "n\n w\n"},
        {"message box captions", LOG_OUT_MSGBOX, 15, "", "", "[Writer Test] n\n[Logger]  w\n"},
        {"nothing", 0, 15, "", "", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessLogCfg cfg = config("out" + std::to_string(n++) + ".log");
        cfg.output_ = c.output;
        cfg.console_level_ = c.consoleLevel;
        cfg.style_ = LOG_STYLE_LINE_END;
        auto logger = open(cfg);
        {
            CapturedFd out(STDOUT_FILENO, tmp / "stdout.txt");
            CapturedFd err(STDERR_FILENO, tmp / "stderr.txt");
            logger->log_msg(INF, "n");
            logger->log_msg_w(INF, L"w");
        }
        logger->close();
        // The log file may never be created when the output bits leave LOG_OUT_FILE out.
        EXPECT_EQ(fs::exists(cfg.file_) ? readFile(cfg.file_) : "", c.file);
        EXPECT_EQ(readFile(tmp / "stdout.txt"), c.out);
        EXPECT_EQ(readFile(tmp / "stderr.txt"), c.err);
    }
}

TEST_F(LogWriterTest, SubjectsAndHexFormatting) {
    ProcessLogger logger;
    logger.cfg.subjects_ = 0x5;
    // With mask 0x5 only subjects 0 and 2 are on below 32; subjects 32 and up are reported enabled
    // whatever the mask holds.
    const std::pair<int, bool> subjects[] = {{0, true}, {1, false}, {2, true}, {31, false}, {32, true}, {100, true}};
    for (const auto& [n, enabled] : subjects) EXPECT_EQ(logger.subject_enabled(n), enabled) << n;
    char buf[16];
    // The hex is right-aligned in eight columns and padded with spaces.
    EXPECT_STREQ(logger.format_hex(0x1a2c, buf, sizeof buf), "    1a2c");
    char small[8] = "keep";
    EXPECT_STREQ(logger.format_hex(0x1a2c, small, sizeof small), "keep") << "a buffer of 8 or less is left alone";
}

TEST_F(LogWriterTest, LongLinesAreCutWithoutSplittingCharacters) {
    ProcessLogCfg cfg = config("long.log");
    cfg.style_ = LOG_STYLE_LINE_END;
    auto logger = open(cfg);
    std::string text;
    // 50000 two-byte "é" make 100000 bytes, far over kLogLineMax.
    for (int i = 0; i < 50000; ++i) text += "é";
    logger->log_msg_i(nullptr, INF, 0, text);
    logger->close();
    const std::string written = readFile(cfg.file_);
    ASSERT_FALSE(written.empty());
    EXPECT_LE(written.size(), kLogLineMax);
    // One byte short of kLogLineMax is allowed, because a two-byte character that would not fit
    // whole is dropped.
    EXPECT_GE(written.size(), kLogLineMax - 1);
    EXPECT_EQ(written.back(), '\n');
    // A round trip through wide text changes the bytes only if the cut left a broken UTF-8
    // sequence.
    EXPECT_EQ(wideToUtf8(utf8ToWide(written)), written) << "the cut split a UTF-8 sequence";
}

TEST_F(LogWriterTest, ReloadTakesOverLevelOnlyAfterTenSeconds) {
    const std::string ini = tmp / "logger.ini";
    writeFile(ini, "[logger]\nlevel=2\n");
    ProcessLogCfg cfg = config("reload.log");
    cfg.style_ = LOG_STYLE_LINE_END;
    cfg.cfg_section_ = "logger";
    cfg.read_source(ini.c_str());
    ASSERT_EQ(cfg.level_, 2);
    ASSERT_EQ(cfg.console_level_, 2);
    auto logger = open(cfg);

    // "one" is INF, which is outside level 2, so it is not written.
    logger->log_msg(INF, "one");  // first check: the file has not changed
    writeFile(ini, "[logger]\nlevel=debug\nconsole_level=2\nfile=elsewhere.log\nmaxsize=90000\n");
    // The new modification time keeps the rewrite from looking unchanged, even within the same
    // second.
    const timespec later[2] = {{kFixedSecond + 100, 0}, {kFixedSecond + 100, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, ini.c_str(), later, 0), 0);

    // The check runs only once more than 10 s have passed since the last one: at 10000 ms "two" is
    // still filtered by level 2, and at 11000 ms the reload to "debug" lets "three" and "four"
    // through.
    clock.advanceMs(10000);
    logger->log_msg(INF, "two");  // exactly 10 s after the last check: no check yet
    clock.advanceMs(1000);
    logger->log_msg(INF, "three");
    logger->log_msg(VBS, "four");
    logger->log_msg(64, "five");  // PRF is outside "debug" (63)
    // The logger stays open, so its buffer is flushed by hand before the file is read.
    logger->io->flush();

    EXPECT_EQ(readFile(cfg.file_), "three\nfour\n");
    EXPECT_EQ(logger->cfg.level_, 63);
    EXPECT_EQ(logger->cfg.console_level_, 63) << "a reload sets console_level to the new level";
    EXPECT_EQ(logger->cfg.file_, cfg.file_) << "the file name is not taken over while running";
    EXPECT_EQ(logger->cfg.maxsize_, cfg.maxsize_);
}

TEST_F(LogWriterTest, HeadAndTailBannersFrameTheFile) {
    ProcessLogCfg cfg = config("banner.log");
    cfg.head_ = true;
    cfg.title_ = "Banner Test";
    auto logger = open(cfg);
    clock.advanceMs(42);
    logger->log_msg_i(nullptr, INF, LOG_STYLE_LINE_END, "line");
    EXPECT_EQ(logger->write_rule('-'), 0);
    logger->close();
    // The head is stamped at open (000 ms) and the tail at close (042 ms); write_rule gives 80 of
    // the given character.
    EXPECT_EQ(readFile(cfg.file_), head("Banner Test", "Created", "24/01/31-09:05:07 000") + "line\n" +
                                       std::string(80, '-') + "\n" + tail("Banner Test", "End", "24/01/31-09:05:07 042"));
}

TEST_F(LogWriterTest, OpenModes) {
    struct Case {
        int mode;
        std::string expected;
    };
    // Modes 0 and 7 append after closing the partial line with a line end, mode 1 appends right
    // after it, and modes 2 and 3 start the file empty.
    const Case cases[] = {{0, "partial\nX"}, {1, "partialX"}, {2, "X"}, {3, "X"}, {7, "partial\nX"}};
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        ProcessLogCfg cfg = config("mode" + std::to_string(c.mode) + ".log");
        cfg.mode_ = c.mode;
        cfg.style_ = LOG_STYLE_NONE;
        writeFile(cfg.file_, "partial");
        auto logger = open(cfg);
        logger->log_msg(INF, "X");
        logger->close();
        EXPECT_EQ(readFile(cfg.file_), c.expected);
    }
    // Binary modes write wide text as UTF-16LE, text modes as UTF-8.
    ProcessLogCfg cfg = config("wide-binary.log");
    cfg.mode_ = 3;
    cfg.style_ = LOG_STYLE_NONE;
    auto logger = open(cfg);
    logger->log_msg_w(INF, L"é");
    logger->close();
    // Style none keeps the single space of wide lines, so the file holds " é" as two UTF-16LE code
    // units, four bytes in all.
    EXPECT_EQ(readFile(cfg.file_), std::string(" \0\xe9\0", 4));
}

TEST_F(LogWriterTest, LockFileIsNamedAfterTheTitle) {
    ProcessLogCfg cfg = config("lock.log");
    cfg.title_ = "My Log Title";
    auto logger = open(cfg);
    // Spaces in the title become underscores in the lock name, and the lock file sits in
    // XDG_RUNTIME_DIR.
    EXPECT_TRUE(fs::exists(tmp.path() / "run/Quil_Logger_Mutex_My_Log_Title"));
    EXPECT_STREQ(logger->lock_obj->name(), "Quil_Logger_Mutex_My_Log_Title");
}

// Writes lines of `size` bytes until the file has been emptied by `rotations` rotations;
// returns the lines written.
std::vector<std::string> writeUntilRotated(ProcessLogger& logger, int rotations, std::size_t size = 100) {
    // A rotation is seen as the file size going down after a write; the limit of 1000 lines keeps
    // a logger that never rotates from looping forever.
    std::vector<std::string> lines;
    for (int i = 0; rotations > 0 && i < 1000; ++i) {
        std::string text = "line " + std::to_string(i) + " ";
        text.resize(size, 'x');
        const std::uint64_t before = logger.io->size();
        logger.log_msg_i(nullptr, INF, LOG_STYLE_LINE_END, text);
        lines.push_back(text);
        if (logger.io->size() < before) --rotations;
    }
    EXPECT_EQ(rotations, 0) << "the log did not rotate";
    logger.io->flush();
    return lines;
}

// Twenty old copies already fill maxcount 20, so the new copy forces one old copy out.
TEST_F(LogWriterTest, RotationKeepsMaxcountCopiesAndTheOldestOne) {
    fs::create_directories(tmp.path() / "logs");
    for (int i = 0; i < 20; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "logs/app_2020-01-01_00-00-%02d.log", i);
        writeFile(tmp / name, "old " + std::to_string(i) + "\n");
    }
    writeFile(tmp / "logs/app_notes.txt", "unrelated\n");
    ProcessLogCfg cfg = config("logs/app.log");
    cfg.head_ = true;
    cfg.maxsize_ = 1000;
    cfg.maxcount_ = 20;
    auto logger = open(cfg);
    const auto lines = writeUntilRotated(*logger, 1);

    const auto files = filesIn(tmp.path() / "logs");
    // Only names that start with "app_" and end in ".log" count as copies; app_notes.txt is not
    // one of them.
    EXPECT_EQ(std::count_if(files.begin(), files.end(), [](const std::string& f) { return f.rfind("app_", 0) == 0 && f.size() > 8 && f.ends_with(".log"); }), 20);
    EXPECT_TRUE(fs::exists(tmp.path() / "logs/app_2020-01-01_00-00-00.log")) << "the oldest copy stays";
    EXPECT_FALSE(fs::exists(tmp.path() / "logs/app_2020-01-01_00-00-01.log")) << "the second oldest goes";
    EXPECT_TRUE(fs::exists(tmp.path() / "logs/app_notes.txt"));

    // The copy is named after the manual clock's wall time. Every banner reads 000 ms because the
    // clock never moves here.
    const std::string copy = readFile(tmp.path() / "logs/app_2024-01-31_09-05-07.log");
    std::string before = head("Writer Test", "Created", "24/01/31-09:05:07 000");
    // The line that caused the rotation is not in the copy; it opens the new file right after the
    // "Continued" head.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) before += lines[i] + "\n";
    EXPECT_EQ(copy, before + tail("Writer Test", "Continue", "24/01/31-09:05:07 000"));
    EXPECT_EQ(readFile(cfg.file_), head("Writer Test", "Continued", "24/01/31-09:05:07 000") + lines.back() + "\n");
}

TEST_F(LogWriterTest, RotationsWithoutLimitKeepEveryLine) {
    ProcessLogCfg cfg = config("all.log");
    cfg.maxsize_ = 700;
    // maxcount 0 removes no copies, so the old files and every rotated copy must still be there.
    cfg.maxcount_ = 0;
    for (int i = 0; i < 3; ++i) writeFile(tmp / ("all_2020-01-01_00-00-0" + std::to_string(i) + ".log"), "old\n");
    auto logger = open(cfg);
    // Three rotations within the same second must not overwrite each other's copy.
    const auto lines = writeUntilRotated(*logger, 3);
    logger->close();
    const auto files = filesIn(tmp.path());
    std::string everything;
    for (const auto& f : files) everything += readFile(tmp.path() / f);
    EXPECT_TRUE(fs::exists(tmp.path() / "all_2024-01-31_09-05-07.log"));
    // Copies made within the same second get _001 and _002 added, so none overwrites another.
    EXPECT_TRUE(fs::exists(tmp.path() / "all_2024-01-31_09-05-07_001.log"));
    EXPECT_TRUE(fs::exists(tmp.path() / "all_2024-01-31_09-05-07_002.log"));
    EXPECT_EQ(countOf(everything, "old\n"), 3u);
    for (const auto& line : lines) EXPECT_EQ(countOf(everything, line + "\n"), 1u) << line;
}

TEST_F(LogWriterTest, BackupNames) {
    struct Case {
        std::string file, expectedCopy;
    };
    // Only the last extension is replaced by ".log", a name without one gets ".log" added, and a
    // dot in a folder name is not taken for an extension.
    const Case cases[] = {
        {"app.log", "app_2024-01-31_09-05-07.log"},
        {"name", "name_2024-01-31_09-05-07.log"},
        {"a.b.txt", "a.b_2024-01-31_09-05-07.log"},
        {"dir.d/name", "dir.d/name_2024-01-31_09-05-07.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ProcessLogCfg cfg = config(c.file);
        cfg.maxsize_ = 300;
        auto logger = open(cfg);
        writeUntilRotated(*logger, 1);
        EXPECT_TRUE(fs::exists(tmp.path() / c.expectedCopy));
    }
}

TEST_F(LogWriterTest, OverwriteEmptiesTheFileInPlace) {
    ProcessLogCfg cfg = config("ow.log");
    cfg.head_ = true;
    cfg.overwrite_ = true;
    // Twelve lines of about 97 bytes pass the 800-byte maxsize, so the file is emptied at least
    // once.
    cfg.maxsize_ = 800;
    auto logger = open(cfg);
    std::vector<std::string> lines;
    for (int i = 0; i < 12; ++i) {
        lines.push_back("overwrite line " + std::to_string(i) + std::string(80, 'y'));
        logger->log_msg_i(nullptr, INF, LOG_STYLE_LINE_END, lines.back());
    }
    logger->io->flush();
    // Overwrite makes no copy: ow.log stays the only file.
    EXPECT_EQ(filesIn(tmp.path()), std::vector<std::string>{"ow.log"});
    const std::string content = readFile(cfg.file_);
    EXPECT_EQ(content.rfind(head("Writer Test", "Continued", "24/01/31-09:05:07 000"), 0), 0u);
    EXPECT_EQ(countOf(content, "Continue-Time"), 0u) << "the tail banner goes with the emptied content";
    EXPECT_NE(content.find(lines.back() + "\n"), std::string::npos);
    EXPECT_EQ(content.find(lines.front()), std::string::npos);
}

TEST_F(LogWriterTest, StyleNoneWritesNoBanners) {
    ProcessLogCfg cfg = config("plain.log");
    cfg.head_ = true;
    cfg.style_ = LOG_STYLE_NONE;
    cfg.maxsize_ = 400;
    auto logger = open(cfg);
    writeUntilRotated(*logger, 1);
    logger->close();
    // Even with head_ set, no file holds a rule line.
    for (const auto& f : filesIn(tmp.path())) EXPECT_EQ(countOf(readFile(tmp.path() / f), "===="), 0u) << f;
}

TEST_F(LogWriterTest, FailedCopyLeavesTheFileAsItWas) {
    Log_IO_FILE io;
    // Log_IO_FILE is driven directly here, without a logger, lock or banners.
    ASSERT_EQ(io.open((tmp / "keep.log").c_str(), nullptr, 0, 0), 0);
    io.write_s("abc\n");
    // The copy into a folder that does not exist fails, and the open file keeps its content and
    // its size.
    EXPECT_NE(io.backup_to((tmp / "missing/copy.log").c_str()), 0);
    io.write_s("def\n");
    io.flush();
    EXPECT_EQ(readFile(tmp / "keep.log"), "abc\ndef\n");
    EXPECT_EQ(io.size(), 8u);
    EXPECT_EQ(io.backup_to((tmp / "copy.log").c_str()), 0);
    EXPECT_EQ(readFile(tmp / "copy.log"), "abc\ndef\n");
    // A successful backup_to copies the content and leaves the open file empty.
    EXPECT_EQ(io.size(), 0u);
}

TEST_F(LogWriterTest, UnopenableFileDropsFileLinesOnly) {
    // A plain file where the log's folder should go makes that folder impossible to create.
    writeFile(tmp / "blocker", "a file where a folder should be\n");
    ProcessLogCfg cfg = config("blocker/x.log");
    ProcessLogger logger;
    logger.set_clock(&clock);
    EXPECT_NE(logger.open(&cfg), 0);
    // Logging still returns 0 when the file could not be opened; only the file line is lost.
    EXPECT_EQ(logger.log_msg(ERR, "nowhere"), 0);
    EXPECT_EQ(readFile(tmp / "blocker"), "a file where a folder should be\n");
}

TEST_F(LogWriterTest, ThreadsRotatingTogetherLoseNoLine) {
    ProcessLogCfg cfg = config("threads.log");
    cfg.maxsize_ = 4000;
    cfg.maxcount_ = 0;
    cfg.head_ = true;
    auto logger = open(cfg);
    // 4 × 1500 = 6000 lines, with maxsize 4000 and banners, rotate many times, while maxcount 0
    // keeps every copy for counting.
    constexpr int kThreads = 4, kLines = 1500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                // Each thread moves the shared clock 400 ms every 300 lines, so rotations fall in
                // different seconds and in the same one.
                if (i % 300 == 0) clock.advanceMs(400);
                logger->log_msg(INF, "t" + std::to_string(t) + " n" + std::to_string(i) + " end");
            }
        });
    }
    for (auto& th : threads) th.join();
    logger->close();
    std::map<std::string, int> seen;
    std::size_t files = 0;
    for (const auto& f : filesIn(tmp.path())) {
        if (f.rfind("threads", 0) != 0) continue;
        ++files;
        for (const auto& line : splitLines(readFile(tmp.path() / f))) {
            if (line.empty() || line[0] == '=' || line[0] == '\t') continue;
            // The text starts after the last "] " of the prefix; substr(text + 2) leaves
            // "t<thread> n<line> end".
            const auto text = line.find("] t");
            ASSERT_NE(text, std::string::npos) << "mixed line: " << line;
            ASSERT_TRUE(line.ends_with(" end")) << "mixed line: " << line;
            ++seen[line.substr(text + 2)];
        }
    }
    EXPECT_GT(files, 10u);
    // Exactly 6000 distinct texts, each seen once, means no line was lost, duplicated or split
    // across files.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const auto& [text, n] : seen) EXPECT_EQ(n, 1) << text;
}

}  // namespace
}  // namespace skyfold
