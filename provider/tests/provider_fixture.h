// End-to-end harness for the provider: a private sandbox (HOME, XDG_*, TMPDIR), a real
// skyfold-cloud with a user, a CloudApi and a TaskQueue of the test's own, and the sync root
// $HOME/BrivonDrive registered and connected through the real cloud-files filter with the
// provider's callback table. Programs that act on the mount (ls, cat, rm, mv) must be other
// processes: requests of this process raise no callbacks.
//
// One harness per test process at a time (the sandbox sets the environment). Not thread-safe
// except run()/start()/wait(), which may be used from several threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/cloud_api.h"
#include "provider/provider_bindings.h"
#include "sync/task_queue.h"
#include "tests/support/cloud_server.h"
#include "tests/support/programs.h"

namespace skyfold::providertest {

using testsupport::fuseUnavailableReason;
using testsupport::run;
using testsupport::RunResult;
using testsupport::start;
using testsupport::Started;
using testsupport::wait;

// The listing request's path, for faults set on it.
inline constexpr const char* ListPath = "/note/cloudBook/getFileList";

// Standard output of this process redirected into a file while the object lives (console
// lines of the provider); text() reads what was written so far.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    std::string text() const;

private:
    int saved_ = -1;
    std::filesystem::path file_;
};

class ProviderHarness {
public:
    ProviderHarness();  // throws std::runtime_error when a step fails
    ~ProviderHarness();
    ProviderHarness(const ProviderHarness&) = delete;
    ProviderHarness& operator=(const ProviderHarness&) = delete;

    bool serverStarted() const { return server_->started(); }
    std::string skipReason() const { return server_->skipReason(); }

    // Registers and connects; S_OK or the failure.
    std::int32_t connect();
    void disconnect();

    const std::filesystem::path& root() const { return root_; }
    std::wstring rootWide() const;
    testsupport::CloudServer& server() { return *server_; }
    CloudApi& cloud() { return *cloud_; }
    TaskQueue& tasks() { return *tasks_; }
    // What the connection's callbacks work with; change it only while disconnected.
    ProviderBindings& bindings() { return *bindings_; }
    // The callbacks send new tasks to `sink` instead of tasks(); only while disconnected.
    void useTaskSink(TaskSink& sink);
    // The activity bits of this harness's connection (its listings and hydrations).
    SyncActivity& activity() { return activity_; }
    const testsupport::Sandbox& sandbox() const { return *sandbox_; }

    // The cloud id of the top-level folder with this name.
    std::string topFolderId(const std::string& name);
    // The library record with this cloud id (null when none).
    nlohmann::json record(const std::string& cloudId);
    // The service requests to `path` received since the last clearRequests().
    std::vector<nlohmann::json> requestsTo(const std::string& path);

private:
    std::unique_ptr<testsupport::Sandbox> sandbox_;
    std::unique_ptr<testsupport::CloudServer> server_;
    std::unique_ptr<CloudApi> cloud_;
    std::unique_ptr<TaskQueue> tasks_;
    SyncActivity activity_;
    std::unique_ptr<ProviderBindings> bindings_;
    std::filesystem::path root_;
    std::int64_t key_ = 0;
    bool connected_ = false;
};

// Base of the provider's end-to-end tests: a harness connected to a fresh skyfold-cloud and
// the library's cloud id; the captured log is printed when a test fails. Skips when FUSE or
// skyfold-cloud cannot run here (a derived SetUp returns when IsSkipped() or on failure).
class ConnectedProviderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::filesystem::path library() const { return h_->root() / "我的文库"; }
    std::filesystem::path shelf() const { return h_->root() / "我的书架"; }

    std::unique_ptr<ProviderHarness> h_;
    std::string libraryId_;
};

// For the benchmarks: a connected harness, or null once the reason has been printed
// ("skipped: …" with *exitCode 0 when FUSE or skyfold-cloud cannot run here, else 1).
std::unique_ptr<ProviderHarness> connectedHarnessForBench(int* exitCode);

// Polls `condition` every 20 ms until it holds or `limit` has passed; its last result.
// For effects of notifications, which the filter delivers after the program's call returned.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

std::string readFile(const std::filesystem::path& path);
// An extended attribute of an item below the mount, "" when absent.
using testsupport::xattr;
// Deterministic test content of `size` bytes that differs with `seed`.
std::string patternBytes(std::size_t size, unsigned seed);

}  // namespace skyfold::providertest
