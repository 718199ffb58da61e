// Test support for the cloud-files filter: a private sandbox (HOME, XDG_DATA_HOME and a
// registered sync root inside a fresh mkdtemp folder), a small provider written for the
// tests, and a runner for the "user programs" whose requests reach the filter (they must
// be other processes: requests of this process raise no callbacks).
//
// Not thread-safe except where noted; one sandbox per test process at a time (it sets the
// environment).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filter/cloud_files.h"
#include <gtest/gtest.h>

#include "tests/support/programs.h"

namespace skyfold::testing {

// The programs that act on the mount: tests/support/programs.h (namespace testsupport).

class Sandbox {
public:
    Sandbox();  // creates the folders, sets HOME and XDG_*, registers the sync root
    ~Sandbox();
    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_, root_;
    std::wstring id_;
};

struct Item {
    std::wstring name;
    std::wstring id;
    bool folder = false;
    std::string content;  // files
};

struct Event {
    CF_CALLBACK_TYPE type;
    std::wstring path;
    std::wstring identity;  // the NUL-terminated identity as text, L"<none>" without one
    std::int64_t offset = 0, length = 0;
    std::wstring otherPath;
    std::uint32_t processId = 0;
    std::wstring imagePath;
    std::thread::id thread;
    CF_TRANSFER_KEY transferKey = 0;
};

struct ProviderAccess;

// A provider serving a fixed tree: listings by folder id ("0" for the sync root), contents
// by file id. Answers follow the modes below; every callback is recorded. Thread-safe.
class TestProvider {
    friend struct ProviderAccess;

public:
    explicit TestProvider(std::filesystem::path stagingDir);
    ~TestProvider();

    void addItem(const std::wstring& folderId, Item item);
    HRESULT connect(const std::filesystem::path& root);
    HRESULT disconnect();

    // Modes (set before the user action).
    std::atomic<bool> silent{false};         // FETCH_DATA / FETCH_PLACEHOLDERS never answered
    std::atomic<bool> failData{false};       // FETCH_DATA answered with STATUS_UNSUCCESSFUL
    std::atomic<bool> refuseDelete{false};   // ACK_DELETE with STATUS_INVALID_PARAMETER
    std::atomic<bool> refuseRename{false};
    std::atomic<int> dataDelayMs{0};         // before FETCH_DATA is answered
    std::atomic<std::uint32_t> chunkSize{409600};
    std::vector<std::wstring> badNames;      // extra entries added to every listing

    std::vector<Event> events() const;
    std::size_t count(CF_CALLBACK_TYPE type) const;
    // Waits until `count(type) >= n` or the time passes; returns the final count.
    std::size_t waitFor(CF_CALLBACK_TYPE type, std::size_t n, std::chrono::milliseconds limit) const;
    void clearEvents();
    CF_TRANSFER_KEY lastTransferKey(CF_CALLBACK_TYPE type) const;  // 0 when none
    // Per-entry results of the last listing, once `n` listings have been answered in all
    // (the waiting program may go on before the provider has looked at the results).
    std::vector<HRESULT> entryResults(std::size_t n) const;
    bool completionsOnCallbackThread() const { return completionsOnCallbackThread_; }

    CF_CONNECTION_KEY key() const { return key_; }

private:
    static void onCallback(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params);
    void handle(const CF_CALLBACK_INFO& info, const CF_CALLBACK_PARAMETERS& params, CF_CALLBACK_TYPE type);
    void record(const CF_CALLBACK_INFO& info, CF_CALLBACK_TYPE type, std::int64_t offset, std::int64_t length,
                const wchar_t* other);
    void serveData(const CF_CALLBACK_INFO& info, const CF_CALLBACK_PARAMETERS& params, const std::wstring& id);
    void serveListing(const CF_CALLBACK_INFO& info, const std::wstring& id);

    std::filesystem::path staging_;
    CF_CONNECTION_KEY key_ = 0;
    bool connected_ = false;
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::map<std::wstring, std::vector<Item>> listings_;
    std::map<std::wstring, std::string> contents_;
    std::vector<Event> events_;
    std::vector<HRESULT> entryResults_;
    std::size_t listingsAnswered_ = 0;
    std::atomic<bool> completionsOnCallbackThread_{true};
    std::atomic<int> stagingCounter_{0};
};

std::wstring identityText(const void* identity, std::uint32_t length);
std::string identityBytes(const std::wstring& id);  // UTF-16LE with its NUL
std::string randomBytes(std::size_t n, unsigned seed);  // the same bytes for the same seed

// A test with the filter mounted on a private sandbox: the sandbox and the tests' provider are
// made in SetUp (skipped, naming the reason, where FUSE cannot be used); connect() mounts.
class MountedFilterTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason = testsupport::fuseUnavailableReason();
        if (!reason.empty()) GTEST_SKIP() << "FUSE is not usable here: " << reason;
        sandbox_ = std::make_unique<Sandbox>();
        provider_ = std::make_unique<TestProvider>(sandbox_->dir() / "staging");
        setCallbackTimeout(std::chrono::seconds(20));
    }
    void TearDown() override {
        provider_.reset();
        sandbox_.reset();
        setCallbackTimeout(std::chrono::seconds(60));
    }
    std::filesystem::path root() const { return sandbox_->root(); }
    std::string at(const std::string& rel) const { return (root() / rel).string(); }

    std::unique_ptr<Sandbox> sandbox_;
    std::unique_ptr<TestProvider> provider_;
};

// The mounted filter as the filter tests use it: connect() in the test, and no listener of
// created folders left behind.
class FilterTest : public MountedFilterTest {
protected:
    void TearDown() override {
        MountedFilterTest::TearDown();
        setFolderCreatedListener({});
    }
    void connect() { ASSERT_EQ(provider_->connect(root()), S_OK); }
};

}  // namespace skyfold::testing
