/*
 * Builds and tears down the end-to-end provider harness and supplies the helpers the provider
 * tests share. The harness constructor creates the sandbox, starts the test cloud server, creates
 * a user and wires a CloudApi, a TaskQueue and the callback bindings around them. connect() then
 * registers the sync root and connects it, and the destructor disconnects, unregisters and frees
 * everything in reverse order. Callers must check serverStarted() before calling connect(),
 * because a harness whose server did not start has no cloud, queue or bindings. The remaining
 * pieces are independent: stdout redirection into a temporary file, a polling wait, a whole-file
 * reader and deterministic byte content.
 */
#include "provider/tests/provider_fixture.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/sync_root_registry.h"
#include "platform/text.h"
#include "provider/sync_root_connection.h"
#include "shell/sync_root_registration.h"
#include "tests/support/log_capture.h"

namespace skyfold::providertest {
namespace fs = std::filesystem;

void ConnectedProviderTest::SetUp() {
    if (auto reason = fuseUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    h_ = std::make_unique<ProviderHarness>();
    if (!h_->serverStarted()) GTEST_SKIP() << h_->skipReason();
    ASSERT_EQ(h_->connect(), S_OK);
    // Runs only after a successful connect. topFolderId throws when the server has no such
    // top-level folder, which fails the test inside SetUp.
    libraryId_ = h_->topFolderId("我的文库");
}

void ConnectedProviderTest::TearDown() {
    if (HasFailure()) std::cerr << testsupport::LogCapture::all();
}

// Has three outcomes: null with 0 when the environment cannot run the harness, null with 1 when
// connecting fails, and the connected harness otherwise.
std::unique_ptr<ProviderHarness> connectedHarnessForBench(int* exitCode) {
    *exitCode = 0;
    if (auto reason = fuseUnavailableReason(); !reason.empty()) {
        std::printf("skipped: %s\n", reason.c_str());
        return nullptr;
    }
    auto h = std::make_unique<ProviderHarness>();
    if (!h->serverStarted()) {
        std::printf("skipped: %s\n", h->skipReason().c_str());
        return nullptr;
    }
    if (h->connect() != S_OK) {
        std::printf("cannot connect the sync root\n");
        *exitCode = 1;
        return nullptr;
    }
    return h;
}

StdoutCapture::StdoutCapture() {
    // mkstemp rewrites the XXXXXX in place, so pattern holds the created file's name afterwards.
    char pattern[] = "/tmp/skyfold-stdout-XXXXXX";
    int fd = ::mkstemp(pattern);
    if (fd < 0) throw std::runtime_error("mkstemp");
    file_ = pattern;
    // Flushing first sends output already buffered to the real stdout instead of into the capture
    // file.
    std::fflush(stdout);
    // saved_ keeps the original descriptor 1 for the destructor. fd can be closed once dup2 has
    // made descriptor 1 refer to the file.
    saved_ = ::dup(1);
    ::dup2(fd, 1);
    ::close(fd);
}

StdoutCapture::~StdoutCapture() {
    // Flushing before restoring puts every line written during the capture into the file. The
    // removal's error is ignored through ec.
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    std::error_code ec;
    fs::remove(file_, ec);
}

std::string StdoutCapture::text() const {
    // Flushes so that text() also sees stdio output that is still buffered in this process.
    std::fflush(stdout);
    return readFile(file_);
}

ProviderHarness::ProviderHarness() {
    // Installed first so that log lines from the harness's own setup are captured too.
    testsupport::LogCapture::install();
    sandbox_ = std::make_unique<testsupport::Sandbox>();
    server_ = std::make_unique<testsupport::CloudServer>();
    // On this early return cloud_, tasks_ and bindings_ stay null and root_ stays empty, so the
    // destructor skips unregistering.
    if (!server_->started()) return;
    server_->createUser(sandbox_->userInfoFile());
    CloudApiSettings settings;
    settings.userInfoFile = sandbox_->userInfoFile();
    settings.appSecret = server_->appSecret();
    settings.openSignIn = [](const std::string&) {};
    settings.notify = [](const std::wstring&) {};
    settings.limits.connectTimeoutSeconds = 5;
    settings.retryWait = std::chrono::milliseconds(20);
    cloud_ = std::make_unique<CloudApi>(settings);
    tasks_ = std::make_unique<TaskQueue>(sandbox_->root() / "TaskQueueData.dat");
    // The bindings hold references to cloud_, the task queue and activity_, so those objects must
    // outlive every connection that uses them.
    bindings_ = std::make_unique<ProviderBindings>(ProviderBindings{*cloud_, *tasks_, activity_});
    root_ = sandbox_->home() / "BrivonDrive";
    fs::create_directories(root_);
}

ProviderHarness::~ProviderHarness() {
    // Disconnecting first means no callback is still running while the members below are released.
    disconnect();
    if (!root_.empty()) {
        unregisterSyncRoot(MakeSyncRootId());
        struct stat st {};
        // A stat that fails with ENOTCONN marks a mount whose server is gone, so the mount is
        // detached lazily.
        if (::stat(root_.c_str(), &st) != 0 && errno == ENOTCONN) ::umount2(root_.c_str(), MNT_DETACH);
    }
    tasks_.reset();
    bindings_.reset();
    cloud_.reset();
    server_.reset();
    sandbox_.reset();
}

std::wstring ProviderHarness::rootWide() const { return utf8ToWide(root_.string()); }

std::int32_t ProviderHarness::connect() {
    // When registration fails, the registry's last error is returned and no connection is
    // attempted.
    if (!registerSyncRoot(makeSyncRootRecord(rootWide()))) return lastRegistryError();
    const HRESULT hr = connectSyncRootWith(rootWide(), *bindings_, &key_);
    // connected_ is set only on S_OK, so disconnect() calls CfDisconnectSyncRoot only for a live
    // key and is harmless when repeated.
    connected_ = hr == S_OK;
    return hr;
}

void ProviderHarness::useTaskSink(TaskSink& sink) {
    // Replaces the bindings object. A connection made earlier was given the old object, which is
    // why the header allows this only while disconnected.
    bindings_ = std::make_unique<ProviderBindings>(ProviderBindings{*cloud_, sink, activity_});
}

void ProviderHarness::disconnect() {
    if (connected_) CfDisconnectSyncRoot(key_);
    connected_ = false;
}

std::string ProviderHarness::topFolderId(const std::string& name) {
    for (const auto& r : server_->records()) {
        // A top-level record is one whose parentFolderId is "0". The first record with the
        // matching name wins.
        if (r.value("parentFolderId", "") == "0" && r.value("name", "") == name) return r.value("cloudId", "");
    }
    throw std::runtime_error("no top-level folder " + name);
}

nlohmann::json ProviderHarness::record(const std::string& cloudId) {
    for (const auto& r : server_->records()) {
        if (r.value("cloudId", "") == cloudId) return r;
    }
    // Returns JSON null when no record has this id.
    return nullptr;
}

std::vector<nlohmann::json> ProviderHarness::requestsTo(const std::string& path) {
    std::vector<nlohmann::json> out;
    for (const auto& r : server_->requests()) {
        if (r.value("path", "") == path) out.push_back(r);
    }
    return out;
}

// The condition is checked once more after the deadline, so a state reached during the last sleep
// still counts. With a zero limit it is evaluated twice.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A missing or unreadable file yields an empty string, because nothing can be read from the
// unopened stream.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}


// The same size and seed always give the same bytes. Each byte is the low 8 bits of the state
// after one xorshift step.
std::string patternBytes(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    std::uint32_t x = 2463534242u ^ (seed * 2654435761u);
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x & 0xFF);
    }
    return out;
}

}  // namespace skyfold::providertest
