// Real processes against one log file: the child program log_test_writer logs through the
// process logger and its sinks exactly as the client does.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "log/log_lock.h"
#include "log/tests/log_test_support.h"
#include "platform/win32_error.h"
#include "tests/support/build_paths.h"

// posix_spawn hands this process's environment to the child, so the variables that SetUp sets
// reach log_test_writer.
extern char** environ;

namespace skyfold {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Built at static initialisation from the build folder; SetUp skips every test when the file is
// not executable.
const std::string kWriter = std::string(testsupport::binaryDir()) + "/tests/log_test_writer";

// Starts `program` with `args`, its standard output into `stdoutPath`; returns the pid.
pid_t spawnWriter(const std::string& program, const std::vector<std::string>& args, const std::string& stdoutPath) {
    // The open action runs in the child, so its stdout goes to stdoutPath (created 0600 and
    // truncated) while the test's own stdout is left alone.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno; any failure becomes pid -1,
    // which the callers assert against.
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Gives the exit code, or -1 when waitpid fails or the child did not end with exit (for example,
// killed by a signal).
int waitExit(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LogProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping before the setenv calls leaves the environment untouched when the child program
        // cannot run.
        if (::access(kWriter.c_str(), X_OK) != 0) GTEST_SKIP() << "child program missing: " << kWriter;
        fs::create_directory(tmp.path() / "run");
        fs::create_directory(tmp.path() / "home");
        ::setenv("XDG_RUNTIME_DIR", (tmp.path() / "run").c_str(), 1);
        ::setenv("HOME", (tmp.path() / "home").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (tmp.path() / "home/state").c_str(), 1);
    }
    // Created with the fixture, before SetUp runs, and removed with everything in it when the test
    // ends.
    TempFolder tmp;
};

TEST_F(LogProcessTest, TwoProcessesShareOneRotatingFileWithoutMixingLines) {
    struct Case {
        const char* name;
        int lines;
        std::vector<std::string> extra;  // arguments after <maxcount>
        const char* levelName;
        std::uintmax_t buffered;  // what another process may still hold when a copy is made
    };
    // The second case's buffered lines of 3000 bytes can stay in a process after its lock hold
    // ends, so a copy may take up to 16384 more bytes; lines of 20000 bytes are longer than that
    // buffer and add nothing.
    const Case cases[] = {
        {"INF lines, flushed one by one", 3000, {}, "INF", 0},
        {"VBS lines, buffered across lock holds", 400, {"vbs", "3000"}, "VBS", 16384},
        {"VBS lines longer than the buffer", 60, {"vbs", "20000"}, "VBS", 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a folder of its own, so the rotated copies of one case are never counted
        // in another.
        const fs::path dir = tmp.path() / ("log" + std::to_string(n++));
        const std::string log = (dir / "shared.log").string();
        std::vector<pid_t> children;
        for (const char* tag : {"alpha", "beta"}) {
            // The arguments are: file mode, path, title, count, tag, maxsize 81920 and maxcount 0.
            // That makes eight argv entries, or ten with the VBS extras; maxcount 0 keeps every
            // copy, so every line can be counted.
            std::vector<std::string> args = {"file", log, "Shared Title", std::to_string(c.lines), tag, "81920", "0"};
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            children.push_back(spawnWriter(kWriter, args, tmp / (std::string(tag) + ".out")));
            ASSERT_GT(children.back(), 0);
        }
        // Both children are started before either is waited on, so they really do write at the
        // same time.
        for (pid_t pid : children) EXPECT_EQ(waitExit(pid), 0);

        const std::regex lineForm(R"(\[\d\d/\d\d/\d\d-\d\d:\d\d:\d\d \d{3}\]\[)" + std::string(c.levelName) +
                                  R"(\]\[Px[0-9a-f]{4,}\]\[Tx[0-9a-f]{4,}\] (alpha|beta) (\d+))");
        // A copy holds at most maxsize bytes of lines and banners plus the tail banner (and
        // what the other process had buffered): both processes see one size of the file.
        const std::uintmax_t maxCopy = 81920 + 200 + c.buffered;
        std::map<std::string, std::set<int>> seen;
        int copies = 0, heads = 0;
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            // Any other name in the folder would mean a copy was named outside the shared_
            // pattern.
            ASSERT_TRUE(name == "shared.log" || name.rfind("shared_", 0) == 0) << name;
            if (name != "shared.log") {
                ++copies;
                EXPECT_LE(fs::file_size(entry.path()), maxCopy) << name;
            }
            const std::string content = readFile(entry.path());
            // With three copies this must reach five heads: one from each of the two processes
            // opening the file, and one for each rotation.
            heads += static_cast<int>(countOf(content, "\tOstrand log file\n"));
            for (const auto& line : splitLines(content)) {
                // Banner lines are skipped: the rule of 61 '=' and the tab-led lines inside it.
                if (line == std::string(61, '=') || (!line.empty() && line[0] == '\t')) continue;
                // The filler is matched by hand: the regex engine recurses per character.
                const std::size_t filler = line.find_last_not_of('x');
                // A valid line ends in a space followed by at least one 'x'; for "...] beta 17
                // xxxx" the head becomes "...] beta 17", which the regex must match whole.
                const bool fillerOk = filler != std::string::npos && filler + 1 < line.size() && line[filler] == ' ';
                const std::string head = fillerOk ? line.substr(0, filler) : line;
                std::smatch m;
                ASSERT_TRUE(fillerOk && std::regex_match(head, m, lineForm))
                    << "mixed or broken line in " << name << ": " << line.substr(0, 200);
                // Groups 1 and 2 are the tag and the line number; a number seen twice for one tag
                // means a line was copied into two files.
                EXPECT_TRUE(seen[m[1]].insert(std::stoi(m[2])).second) << "line written twice: " << line.substr(0, 80);
            }
        }
        EXPECT_GE(copies, 3) << "the test should make both processes rotate the file";
        EXPECT_EQ(heads, copies + 2) << "one head banner per opening process, one per rotation";
        EXPECT_EQ(seen["alpha"].size(), static_cast<std::size_t>(c.lines));
        EXPECT_EQ(seen["beta"].size(), static_cast<std::size_t>(c.lines));
    }
}

TEST_F(LogProcessTest, ProcessLoggerWritesBesideTheExecutableAndEchoes) {
    // A copy of the child in a writable folder of its own: the log goes to <that>/log/.
    const fs::path bin = tmp.path() / "bin";
    fs::create_directory(bin);
    fs::copy_file(kWriter, bin / "log_test_writer");
    // Mode "process", count 2, tag "P": the logger picks its own file path next to the executable
    // copy.
    const pid_t pid = spawnWriter((bin / "log_test_writer").string(), {"process", "2", "P"}, tmp / "out.txt");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitExit(pid), 0);

    // The lock file takes its name from the logger's title, with spaces turned into underscores.
    EXPECT_TRUE(fs::exists(tmp.path() / "run/Quil_Logger_Mutex_Pemvale_Logging_File!"));
    const std::string log = readFile(bin / "log/sky_fold.log");
    EXPECT_NE(log.find("\tSubject:\tPemvale Logging File!\n\tCreated-Time:\t"), std::string::npos) << log;
    EXPECT_NE(log.find("\tApplication:\t" + (bin / "log_test_writer").string() + "\n"), std::string::npos) << log;
    // Matches the writer's filler length 40 + tag.size() % 7: for tag "P" that is 40 + 1 = 41 'x'.
    const std::string filler(40 + 1 % 7, 'x');
    // Only lines that start with '[' carry a prefix; the text after its first "] " is kept for
    // comparison.
    std::vector<std::string> lines;
    for (const auto& line : splitLines(log))
        if (!line.empty() && line[0] == '[') lines.push_back(line.substr(line.find("] ") + 2));
    EXPECT_EQ(lines, (std::vector<std::string>{"P 0 " + filler, "P 1 " + filler, "宽 P 100%s", "P no end",
                                               "P after second init"}))
        << "INF and ERR lines reach the file; VBS, CRT and PRF do not";
    EXPECT_NE(log.find("][ERR]["), std::string::npos);
    // The statement logged without a line end still ends its line in the file.
    EXPECT_NE(log.find("] P no end\n"), std::string::npos) << "the file line gets its line end";
    EXPECT_FALSE(fs::exists(bin / "second")) << "a second log_init opens nothing";
    EXPECT_FALSE(fs::exists(tmp.path() / "run/Quil_Logger_Mutex_Second_Title"));

    // The echo copies text as given: "P no end" has no line end, so the next statement follows it
    // on the same line.
    EXPECT_EQ(readFile(tmp / "out.txt"), "P 0 " + filler + "\nP 1 " + filler +
                                             "\nP verbose\nP critical\nP profile\n宽 P 100%s\nP no end"
                                             "P after second init\n")
        << "every statement is echoed unchanged, whatever its level";
}

// The child takes this same named lock and ends with _exit without unlocking, so only its death
// frees the lock.
TEST_F(LogProcessTest, LockLeftByADeadHolderIsTakenOver) {
    Log_Win32_Process_Mutex lock;
    ASSERT_EQ(lock.open("Quil_Logger_Mutex_Dead_Holder"), 0);
    const pid_t pid = spawnWriter(kWriter, {"hold-and-die", "Quil_Logger_Mutex_Dead_Holder"}, tmp / "dead.out");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitExit(pid), 0);
    // The lock has to come back within 5000 ms after its holder has died.
    EXPECT_EQ(lock.lock(5000), 0) << "the lock of a dead process must not stay taken";
    EXPECT_EQ(lock.unlock(), 0);
    // A second lock after unlock shows the lock was left in a state that can be taken normally.
    EXPECT_EQ(lock.lock(5000), 0);
    lock.unlock();
}

TEST_F(LogProcessTest, LockWaitsAcrossHoldersAndTimesOut) {
    // Two objects opened on the same name stand for two holders of one lock.
    Log_Win32_Process_Mutex first, second;
    ASSERT_EQ(first.open("Quil_Logger_Mutex_Timeout"), 0);
    ASSERT_EQ(second.open("Quil_Logger_Mutex_Timeout"), 0);
    ASSERT_EQ(first.lock(kLogWaitForever), 0);
    ASSERT_EQ(first.lock(kLogWaitForever), 0) << "the holder may take it again";
    int timedOut = -1, waited = -1;
    // second is tried from another thread while first holds the lock; the wait of 100 ms ends with
    // ERROR_TIMEOUT instead of 0.
    std::thread other([&] { timedOut = second.lock(100); });
    other.join();
    EXPECT_EQ(timedOut, static_cast<int>(ERROR_TIMEOUT));
    std::atomic<bool> acquired{false};
    // This thread blocks until first has been unlocked as many times as it was locked: twice.
    std::thread waiter([&] {
        waited = second.lock(kLogWaitForever);
        acquired = true;
        second.unlock();
    });
    first.unlock();
    // The 50 ms pause gives the waiter time to take the lock if one unlock were wrongly enough.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(acquired.load()) << "still held once";
    first.unlock();
    waiter.join();
    EXPECT_EQ(waited, 0);
    EXPECT_TRUE(acquired.load());
}

TEST_F(LogProcessTest, ForeignLockFileContentIsReplacedWhenUnused) {
    const fs::path file = tmp.path() / "run/Quil_Logger_Mutex_Garbage";
    // 5000 bytes of content that no lock wrote are put where the lock file goes.
    writeFile(file, std::string(5000, 'g'));
    Log_Win32_Process_Mutex lock;
    ASSERT_EQ(lock.open("Quil_Logger_Mutex_Garbage"), 0);
    ASSERT_NE(lock.shared_size(), nullptr);
    EXPECT_EQ(lock.lock(1000), 0);
    // Once the lock is taken, the shared size reads 0, so the foreign content was not kept.
    EXPECT_EQ(lock.shared_size()->size, 0u);
    lock.unlock();
    // Of all the permission bits, only owner read and write are left.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // A link in place of the lock file is never followed.
    fs::create_symlink(tmp.path() / "target", tmp.path() / "run/Quil_Logger_Mutex_Link");
    Log_Win32_Process_Mutex linked;
    // open must fail on a symbolic link and create nothing at its target.
    EXPECT_NE(linked.open("Quil_Logger_Mutex_Link"), 0);
    EXPECT_FALSE(fs::exists(tmp.path() / "target"));
}

}  // namespace
}  // namespace skyfold
