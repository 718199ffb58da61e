/*
 * Tests openWithDesktop against a fake xdg-open that SetUp writes into a temporary folder placed
 * first in PATH. The script writes its argument count and then its arguments, each ended by a NUL,
 * to a .part file and renames it onto the record path. Because of that rename, recordedArgs can
 * poll for the record file and never reads a partial write. After recording, the script sleeps or
 * exits with a chosen status. Tests steer it through FAKE_OPENER_EXIT and FAKE_OPENER_SLEEP before
 * calling openWithDesktop, and TearDown restores PATH and deletes the sandbox.
 */
#include "platform/launcher.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace skyfold {
namespace {
namespace fs = std::filesystem;

// A fake xdg-open first in PATH, writing its argument count and arguments (NUL-separated)
// to a file, then ending with $FAKE_OPENER_EXIT.
class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so the string's own buffer is passed and
        // afterwards names the sandbox.
        std::string tmpl = (fs::temp_directory_path() / "skyfold-launcher-XXXXXX").native();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        sandbox_ = tmpl;
        fs::create_directories(sandbox_ / "bin");
        const fs::path script = sandbox_ / "bin" / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "printf '%s\\0' \"$#\" \"$@\" > \"$FAKE_OPENER_RECORD.part\"\n"
                                 "mv \"$FAKE_OPENER_RECORD.part\" \"$FAKE_OPENER_RECORD\"\n"
                                 "[ -n \"$FAKE_OPENER_SLEEP\" ] && exec sleep \"$FAKE_OPENER_SLEEP\" >/dev/null 2>&1\n"
                                 "exit \"${FAKE_OPENER_EXIT:-0}\"\n";
        // owner_all includes execute permission, without which the script could not be started as
        // the opener.
        fs::permissions(script, fs::perms::owner_all);
        record_ = sandbox_ / "argv";
        savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        ::setenv("PATH", ((sandbox_ / "bin").native() + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("FAKE_OPENER_RECORD", record_.c_str(), 1);
        ::unsetenv("FAKE_OPENER_EXIT");
        ::unsetenv("FAKE_OPENER_SLEEP");
    }
    void TearDown() override {
        ::setenv("PATH", savedPath_.c_str(), 1);
        std::error_code ec;
        fs::remove_all(sandbox_, ec);
    }

    // The arguments the fake opener received, waiting up to 10 s for it to run.
    std::vector<std::string> recordedArgs() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Waiting for the file to exist is enough, because the script moves it into place only
        // after every argument is written.
        while (!fs::exists(record_) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream in(record_, std::ios::binary);
        const std::string raw(std::istreambuf_iterator<char>(in), {});
        std::vector<std::string> parts;
        std::size_t start = 0;
        // Each field ends with a NUL, so "1\0url\0" splits into {"1", "url"}; any bytes after the
        // last NUL are dropped.
        for (std::size_t nul; (nul = raw.find('\0', start)) != std::string::npos; start = nul + 1)
            parts.push_back(raw.substr(start, nul - start));
        // Removing the record makes the next call wait for a new run rather than reread this one.
        fs::remove(record_);
        return parts;
    }

    fs::path sandbox_, record_;
    std::string savedPath_;
};

TEST_F(LauncherTest, HostileTargetsArriveAsOneLiteralArgument) {
    const std::string marker = (sandbox_ / "pwned").native();
    const std::string targets[] = {
        "https://example.invalid/login?a=1&b=2#top",
        "; touch " + marker,
        "$(touch " + marker + ")",
        "`touch " + marker + "`",
        "| touch " + marker,
        "--help",
        "-e touch " + marker,
        "two  words\tand\nlines",
        "'single' \"double\" \\back",
        "*",
        "~",
        "我的书架/文件.pdf",
    };
    for (const auto& target : targets) {
        EXPECT_TRUE(openWithDesktop(target)) << target;
        const auto args = recordedArgs();
        // Exactly two fields means the count plus one argument, so the target was not split or
        // expanded into several.
        ASSERT_EQ(args.size(), 2u) << target;
        EXPECT_EQ(args[0], "1") << target;
        EXPECT_EQ(args[1], target);
    }
    EXPECT_FALSE(fs::exists(marker)) << "a target was run as a command";
}

TEST_F(LauncherTest, ReportsOpenersThatCannotRunOrFailAtOnce) {
    // An empty target must be refused; the 200 ms pause gives a wrongly started opener time to
    // leave a record.
    EXPECT_FALSE(openWithDesktop(""));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(record_)) << "an empty target started the opener";

    ::setenv("FAKE_OPENER_EXIT", "4", 1);
    // An exit status of 4 from the opener must be reported as failure.
    EXPECT_FALSE(openWithDesktop("https://example.invalid/"));
    ::unsetenv("FAKE_OPENER_EXIT");

    ::setenv("PATH", (sandbox_ / "nothing-here").c_str(), 1);
    EXPECT_FALSE(openWithDesktop("https://example.invalid/"));
}

TEST_F(LauncherTest, AnOpenerThatStaysDoesNotHoldTheCaller) {
    ::setenv("FAKE_OPENER_SLEEP", "5", 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(openWithDesktop("https://example.invalid/"));
    // The opener sleeps 5 s after recording, so returning within 10 s shows the call does not wait
    // for the opener to end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(recordedArgs().size(), 2u);
}

}  // namespace
}  // namespace skyfold
