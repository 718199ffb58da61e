/*
 * Checks FileHandle and the Win32-style calls built on it: opening under CreateFile-like access,
 * disposition and flag rules, moving a handle, overlapped reads whose completion routines run only
 * during an alertable wait on the issuing thread, and attribute lookup. Each test runs in a fresh
 * mkdtemp folder holding a ten-byte file and an empty folder, and TearDown removes it.
 */
#include "filter/file_handle.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/win32_error.h"

namespace skyfold {
namespace {

class FileHandleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so after the call pattern holds the created
        // folder's name; ASSERT_NE ends SetUp early if it fails.
        char pattern[] = "/tmp/skyfold-handle-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Ten bytes, so a read at offset 6 finds "6789" and offset 10 is end of file.
        std::ofstream(dir_ / "data.bin") << "0123456789";
        std::filesystem::create_directory(dir_ / "folder");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(FileHandleTest, OpenFollowsCreateFileRules) {
    struct Case {
        const char* name;
        std::string path;
        std::uint32_t access, disposition, flags;
        std::uint32_t error;
    };
    // An expected error of 0 means the handle must be valid. Zero access rights still open a file,
    // a folder needs FILE_FLAG_BACKUP_SEMANTICS, and a disposition other than OPEN_EXISTING is
    // refused with ERROR_INVALID_PARAMETER.
    const Case cases[] = {
        {"file for reading", "data.bin", GENERIC_READ, OPEN_EXISTING, 0, 0},
        {"file without access rights", "data.bin", 0, OPEN_EXISTING, 0, 0},
        {"missing file", "nothing.bin", GENERIC_READ, OPEN_EXISTING, 0, ERROR_FILE_NOT_FOUND},
        {"folder needs backup semantics", "folder", GENERIC_READ, OPEN_EXISTING, 0, ERROR_ACCESS_DENIED},
        {"folder with backup semantics", "folder", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, 0},
        {"other dispositions", "data.bin", GENERIC_READ, 2 /* CREATE_ALWAYS */, 0, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileHandle h = FileHandle::open(dir_ / c.path, c.access, FILE_SHARE_READ, c.disposition, c.flags);
        EXPECT_EQ(h.valid(), c.error == 0);
        EXPECT_EQ(h.error(), c.error);
    }
    // After the move the source reports invalid, and the target keeps the same descriptor and
    // path.
    FileHandle moved = FileHandle::open(dir_ / "data.bin", GENERIC_READ, 0, OPEN_EXISTING, 0);
    int fd = moved.fd();
    FileHandle target = std::move(moved);
    EXPECT_FALSE(moved.valid());
    EXPECT_EQ(target.fd(), fd);
    EXPECT_EQ(target.path(), dir_ / "data.bin");
}

// Reaches the completion routine through OVERLAPPED::hEvent; error starts nonzero so it differs
// from the success value 0 until a completion writes it.
struct Completion {
    std::uint32_t error = 0xFFFF, bytes = 0;
    std::thread::id thread;
    int runs = 0;
};

// hEvent serves as a context pointer, not an event; runs counts calls so the test can tell the
// routine ran exactly once.
void recordCompletion(std::uint32_t error, std::uint32_t bytes, OVERLAPPED* overlapped) {
    auto* c = static_cast<Completion*>(overlapped->hEvent);
    c->error = error;
    c->bytes = bytes;
    c->thread = std::this_thread::get_id();
    ++c->runs;
}

TEST_F(FileHandleTest, CompletionRunsOnlyWhenTheIssuingThreadWaitsAlertably) {
    FileHandle h = FileHandle::open(dir_ / "data.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
    ASSERT_TRUE(h.valid());
    char buffer[8] = {};
    Completion c;
    OVERLAPPED ov;
    // Offset 6 with an eight-byte buffer: only four bytes remain, so the read comes back short.
    ov.Offset = 6;
    ov.hEvent = &c;
    // ReadFileEx here returns an error code, 0 when the read was queued; the completion must not
    // have run yet.
    ASSERT_EQ(ReadFileEx(h, buffer, sizeof buffer, &ov, recordCompletion), 0u);
    EXPECT_EQ(c.runs, 0);
    EXPECT_EQ(queuedCompletionCount(), 1u);
    // An alertable wait on another thread runs nothing, and neither does a non-alertable wait
    // here; only SleepEx(…, true) on this thread runs the one queued completion and returns 1.
    std::thread other([] { EXPECT_EQ(SleepEx(0, true), 0u) << "another thread's queue is its own"; });
    other.join();
    EXPECT_EQ(SleepEx(0, false), 0u);
    EXPECT_EQ(c.runs, 0);
    EXPECT_EQ(SleepEx(1000, true), 1u);
    EXPECT_EQ(c.runs, 1);
    EXPECT_EQ(c.thread, std::this_thread::get_id());
    EXPECT_EQ(c.error, 0u);
    EXPECT_EQ(c.bytes, 4u) << "a read reaching the end returns what is there";
    EXPECT_EQ(std::string(buffer, 4), "6789");
    std::uint32_t bytes = 0;
    // After the completion ran, waiting for the result returns at once with the same four bytes.
    EXPECT_EQ(GetOverlappedResult(h, &ov, &bytes, true), 0u);
    EXPECT_EQ(bytes, 4u);

    // Offset 10 equals the file size, so the completion reports ERROR_HANDLE_EOF with zero bytes.
    ov.Offset = 10;
    ASSERT_EQ(ReadFileEx(h, buffer, sizeof buffer, &ov, recordCompletion), 0u);
    EXPECT_EQ(SleepEx(0, true), 1u);
    EXPECT_EQ(c.error, ERROR_HANDLE_EOF);
    EXPECT_EQ(c.bytes, 0u);

    // A default FileHandle is invalid: the read is refused and nothing is queued, leaving the
    // count at 0 since both earlier completions already ran.
    FileHandle none;
    EXPECT_EQ(ReadFileEx(none, buffer, sizeof buffer, &ov, recordCompletion), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(queuedCompletionCount(), 0u);
}

TEST_F(FileHandleTest, AttributesOfOrdinaryItems) {
    EXPECT_EQ(GetFileAttributesW(dir_ / "data.bin"), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(GetFileAttributesW(dir_ / "folder"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW(dir_ / "missing"), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace skyfold
