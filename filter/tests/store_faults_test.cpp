// The filter when its store fails under it: a full disk while downloaded bytes are stored,
// a flush that fails before a file is recorded as hydrated, a rename that fails while a
// listing's entry is made, a store that cannot make unnamed files, a program's fsync on a
// full disk, a store that cannot be prepared at connect. The faults come from a StoreEnv that
// wraps the real one; programs
// reach the filter through the mount, since what they see is what is checked.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "filter/cloud_files.h"
#include "filter/store_env.h"
#include "filter/tests/filter_fixture.h"
#include "platform/text.h"
#include "platform/win32_error.h"

namespace skyfold::testing {
namespace {

using namespace testsupport;

// The real store, except for the faults armed: content writes from the n-th one on (ENOSPC),
// every flush (EIO), every rename or link onto one name (EIO), unnamed files (EOPNOTSUPP),
// every sync (fsync and fdatasync) with `syncError`, every record write with `recordError`,
// every new staging folder with `mkdirError`.
class FaultyStoreEnv final : public StoreEnv {
public:
    std::atomic<bool> failFlush{false};
    std::atomic<int> syncError{0};
    std::atomic<int> recordError{0};
    std::atomic<int> mkdirError{0};
    // A store that cannot make unnamed files (EOPNOTSUPP), and how often it was asked to.
    std::atomic<bool> refuseUnnamed{false};
    std::atomic<int> unnamedAsked{0};

    // The n-th content write from now on (1: the next one) and every later one fail; 0: none.
    void failWrite(int n) { failFrom_ = n == 0 ? 0 : writes_.load() + n; }

    void failRenamesTo(std::string name) {
        std::lock_guard lock(mu_);
        failRenameTo_ = std::move(name);
    }
    int renamesFailed() const { return renamesFailed_.load(); }

    int open(const char* path, int flags, mode_t mode) override { return real_.open(path, flags, mode); }
    int openat(int dir, const char* path, int flags, mode_t mode) override {
        if ((flags & O_TMPFILE) == O_TMPFILE) {
            ++unnamedAsked;
            if (refuseUnnamed) {
                errno = EOPNOTSUPP;
                return -1;
            }
        }
        return real_.openat(dir, path, flags, mode);
    }
    int mkdir(const char* path, mode_t mode) override {
        // Only below the staging folder: the store's tree folder is made first and would fail
        // the connect before the staging folders are reached.
        if (int err = mkdirError.load(); err != 0 && std::string_view(path).find("/staging") != std::string_view::npos) {
            errno = err;
            return -1;
        }
        return real_.mkdir(path, mode);
    }
    ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) override {
        const int n = ++writes_;
        if (failFrom_ != 0 && n >= failFrom_) {
            errno = ENOSPC;
            return -1;
        }
        return real_.pwrite(fd, data, size, offset);
    }
    int fdatasync(int fd) override {
        if (failFlush) {
            errno = EIO;
            return -1;
        }
        if (int err = syncError.load()) {
            errno = err;
            return -1;
        }
        return real_.fdatasync(fd);
    }
    int fsync(int fd) override {
        if (int err = syncError.load()) {
            errno = err;
            return -1;
        }
        return real_.fsync(fd);
    }
    int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) override {
        return failsOnto(to) ? -1 : real_.renameat2(fromDir, from, toDir, to, flags);
    }
    int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) override {
        return failsOnto(to) ? -1 : real_.linkat(fromDir, from, toDir, to, flags);
    }
    int writeState(int fd, const PlaceholderState& state) override { return real_.writeState(fd, state); }
    int writeStateAt(const std::string& path, const PlaceholderState& state) override {
        if (int err = recordError.load()) return err;
        return real_.writeStateAt(path, state);
    }
    int rememberSyncedVersion(int fd, const SyncedVersion& version) override {
        return real_.rememberSyncedVersion(fd, version);
    }
    int rememberSyncedVersionAt(const std::string& path, const SyncedVersion& version) override {
        return real_.rememberSyncedVersionAt(path, version);
    }

private:
    // Whether an entry given the name `to` fails (counted, errno EIO).
    bool failsOnto(const char* to) {
        std::lock_guard lock(mu_);
        if (failRenameTo_.empty() || failRenameTo_ != to) return false;
        ++renamesFailed_;
        errno = EIO;
        return true;
    }

    StoreEnv& real_ = realStoreEnv();
    std::atomic<int> writes_{0};
    std::atomic<int> failFrom_{0};
    std::atomic<int> renamesFailed_{0};
    std::mutex mu_;
    std::string failRenameTo_;
};


class StoreFaultsTest : public MountedFilterTest {
protected:
    void TearDown() override {
        useStoreEnvForNewConnections(nullptr);
        if (provider_ && provider_->key() != 0) useStoreEnv(provider_->key(), nullptr);
        MountedFilterTest::TearDown();
    }
    void connectWithFaults() {
        ASSERT_EQ(provider_->connect(root()), S_OK);
        ASSERT_EQ(useStoreEnv(provider_->key(), &env_), S_OK);
    }

    FaultyStoreEnv env_;
};

// Three chunks of 409600 bytes: the second one cannot be stored, or the whole file is stored
// but cannot be flushed. Either way the record never says "hydrated" over bytes that are not
// safely in the store, and a later read with a working store gets the whole content.
TEST_F(StoreFaultsTest, HydrationTheStoreCannotTakeIsNeverRecordedAsHydrated) {
    struct Case {
        const char* name;
        int failWriteAt;
        bool failFlush;
        bool readFails;            // the content write fails the reader; a failed flush does not
        const char* stateAfter;
    };
    const Case cases[] = {
        {"disk full at the second chunk", 2, false, true, "placeholder in-sync partial"},
        {"flush before the record fails", 0, true, false, "placeholder in-sync partial"},
    };
    const std::string content = randomBytes(1048576 + 1000, 11);
    for (const Case& c : cases) provider_->addItem(L"0", {utf8ToWide(c.name), L"file-id-" + utf8ToWide(c.name), false, content});
    connectWithFaults();
    ASSERT_EQ(run({"ls", root().string()}).exitCode, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        provider_->clearEvents();
        env_.failWrite(c.failWriteAt);
        env_.failFlush = c.failFlush;
        RunResult cat = run({"cat", at(c.name)});
        if (c.readFails) {
            EXPECT_NE(cat.exitCode, 0);
            EXPECT_NE(cat.err.find("Input/output error"), std::string::npos) << cat.err;
            EXPECT_LT(cat.out.size(), content.size());
        } else {
            EXPECT_EQ(cat.exitCode, 0) << cat.err;
            EXPECT_TRUE(cat.out == content) << "got " << cat.out.size() << " bytes";
        }
        EXPECT_EQ(xattr(at(c.name), "user.cloud.state"), c.stateAfter);

        // The store works again: the next read (after the kernel's retry window) fetches the
        // file again and the record says "hydrated" with every byte right.
        env_.failWrite(0);
        env_.failFlush = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        RunResult again = run({"cat", at(c.name)});
        EXPECT_EQ(again.exitCode, 0) << again.err;
        EXPECT_TRUE(again.out == content) << "got " << again.out.size() << " bytes";
        EXPECT_EQ(xattr(at(c.name), "user.cloud.state"), "placeholder in-sync hydrated");
    }
}

// A store that cannot make unnamed files: a listing is made whole all the same (staged and
// renamed in), and the store is not asked for unnamed files again.
TEST_F(StoreFaultsTest, ListingInAStoreWithoutUnnamedFilesIsMadeWhole) {
    constexpr int n = 600;  // two listing threads
    for (int i = 0; i < n; ++i) {
        provider_->addItem(L"0", {L"f" + std::to_wstring(i), L"file-id-" + std::to_wstring(100000 + i), false,
                                  std::string(static_cast<std::size_t>(i % 7), 'x')});
    }
    connectWithFaults();
    env_.refuseUnnamed = true;

    RunResult ls = run({"ls", "-1", root().string()});
    ASSERT_EQ(ls.exitCode, 0) << ls.err;
    EXPECT_EQ(std::count(ls.out.begin(), ls.out.end(), '\n'), n);
    EXPECT_LE(env_.unnamedAsked.load(), 2) << "one refusal per listing thread at most";
    EXPECT_EQ(provider_->entryResults(1), std::vector<HRESULT>(n, S_OK));
    for (int i = 0; i < n; i += 37) {
        const std::string name = "f" + std::to_string(i);
        EXPECT_EQ(xattr(at(name), "user.cloud.id"), "file-id-" + std::to_string(100000 + i)) << name;
        EXPECT_EQ(xattr(at(name), "user.cloud.state"), i % 7 == 0 ? "placeholder in-sync hydrated"
                                                                   : "placeholder in-sync dehydrated")
            << name;
        EXPECT_EQ(std::filesystem::file_size(at(name)), static_cast<std::uintmax_t>(i % 7)) << name;
    }
}

// A listing whose entry cannot be renamed into place: the program's listing fails, the folder
// stays on demand, and the next listing asks the provider again and makes what is missing.
TEST_F(StoreFaultsTest, FailingRenameOfAnEntryLeavesTheFolderOnDemand) {
    provider_->addItem(L"0", {L"a.txt", L"file-id-00000a", false, "aaa"});
    provider_->addItem(L"0", {L"b.txt", L"file-id-00000b", false, "bbb"});
    provider_->addItem(L"0", {L"sub", L"folder-id-0001", true, ""});
    connectWithFaults();
    env_.failRenamesTo("b.txt");

    RunResult ls = run({"ls", "-1", root().string()});
    EXPECT_NE(ls.exitCode, 0) << ls.out;
    EXPECT_NE(ls.err.find("Input/output error"), std::string::npos) << ls.err;
    EXPECT_EQ(env_.renamesFailed(), 1);
    EXPECT_NE(xattr(root(), "user.cloud.state").find("on-demand"), std::string::npos)
        << xattr(root(), "user.cloud.state");
    const std::vector<HRESULT> failed = provider_->entryResults(1);
    ASSERT_EQ(failed.size(), 3u);
    EXPECT_EQ(failed[1], hresultFromErrno(EIO));

    env_.failRenamesTo("");
    RunResult again = run({"ls", "-1", root().string()});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.out, "a.txt\nb.txt\nsub\n");
    EXPECT_EQ(provider_->count(CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS), 2u);
    EXPECT_NE(xattr(root(), "user.cloud.state").find("populated"), std::string::npos)
        << xattr(root(), "user.cloud.state");
    EXPECT_EQ(xattr(at("b.txt"), "user.cloud.id"), "file-id-00000b");
    EXPECT_EQ(run({"cat", at("b.txt")}).out, "bbb");
}

// A program's fsync or fdatasync that the store cannot complete (a full disk) fails the
// program with that error; what it wrote stays in the file, and a sync with room succeeds.
TEST_F(StoreFaultsTest, SyncTheStoreCannotCompleteFailsTheProgramAndKeepsItsBytes) {
    connectWithFaults();
    const struct {
        const char* name;
        const char* conv;
    } cases[] = {{"fsync.txt", "fsync"}, {"fdatasync.txt", "fdatasync"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env_.syncError = ENOSPC;
        RunResult dd = run({"sh", "-c", "printf 'kept bytes' | dd of=" + at(c.name) + " conv=" + c.conv + " status=none"});
        EXPECT_NE(dd.exitCode, 0);
        EXPECT_NE(dd.err.find("No space left on device"), std::string::npos) << dd.err;
        env_.syncError = 0;
        EXPECT_EQ(run({"cat", at(c.name)}).out, "kept bytes");
        RunResult again = run({"dd", "if=/dev/null", "of=" + at(c.name), std::string("conv=notrunc,") + c.conv, "status=none"});
        EXPECT_EQ(again.exitCode, 0) << again.err;
        EXPECT_EQ(run({"cat", at(c.name)}).out, "kept bytes");
    }
}

bool mountedAt(const std::filesystem::path& path) {
    std::ifstream mounts("/proc/self/mounts");
    std::string device, point, rest;
    while (mounts >> device >> point && std::getline(mounts, rest)) {
        if (point == path.string()) return true;
    }
    return false;
}

// A store that cannot be prepared at connect (no room for the root's record or for a staging
// folder) fails the connect with that error and mounts nothing; the next connect with room
// works as if nothing had happened.
TEST_F(StoreFaultsTest, StoreThatCannotBePreparedFailsTheConnectAndMountsNothing) {
    provider_->addItem(L"0", {L"a.txt", L"file-id-00000a", false, "aaa"});
    const struct {
        const char* name;
        std::atomic<int> FaultyStoreEnv::*fault;
    } cases[] = {{"root record", &FaultyStoreEnv::recordError}, {"staging folder", &FaultyStoreEnv::mkdirError}};
    useStoreEnvForNewConnections(&env_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env_.*c.fault = ENOSPC;
        EXPECT_EQ(provider_->connect(root()), hresultFromErrno(ENOSPC));
        EXPECT_FALSE(mountedAt(root()));
        env_.*c.fault = 0;
    }
    ASSERT_EQ(provider_->connect(root()), S_OK);
    EXPECT_TRUE(mountedAt(root()));
    RunResult ls = run({"ls", "-1", root().string()});
    EXPECT_EQ(ls.exitCode, 0) << ls.err;
    EXPECT_EQ(ls.out, "a.txt\n");
    EXPECT_EQ(xattr(at("a.txt"), "user.cloud.id"), "file-id-00000a");
}

}  // namespace
}  // namespace skyfold::testing
