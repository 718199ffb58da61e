#include "provider/tests/provider_fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "host/shared_state.h"
#include "platform/sync_root_registry.h"
#include "platform/text.h"
#include "provider/sync_root_connection.h"
#include "shell/sync_root_registration.h"
#include "tests/support/log_capture.h"

extern char** environ;

namespace skyfold::providertest {
namespace fs = std::filesystem;

std::string fuseUnavailableReason() {
    int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
    ::close(fd);
    if (::geteuid() != 0 && ::access("/usr/bin/fusermount3", X_OK) != 0 && ::access("/bin/fusermount3", X_OK) != 0) {
        return "fusermount3 is not installed and the tests do not run as root";
    }
    return {};
}

namespace {

std::string readAll(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

Started start(const std::vector<std::string>& argv) {
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    return {pid, outPipe[0], errPipe[0]};
}

RunResult wait(Started started) {
    RunResult result;
    // stderr is small; read stdout first, then stderr (both pipes are drained before waiting).
    result.out = readAll(started.out);
    result.err = readAll(started.err);
    int status = 0;
    while (::waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

RunResult run(const std::vector<std::string>& argv) { return wait(start(argv)); }

StdoutCapture::StdoutCapture() {
    char pattern[] = "/tmp/skyfold-stdout-XXXXXX";
    int fd = ::mkstemp(pattern);
    if (fd < 0) throw std::runtime_error("mkstemp");
    file_ = pattern;
    std::fflush(stdout);
    saved_ = ::dup(1);
    ::dup2(fd, 1);
    ::close(fd);
}

StdoutCapture::~StdoutCapture() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    std::error_code ec;
    fs::remove(file_, ec);
}

std::string StdoutCapture::text() const {
    std::fflush(stdout);
    return readFile(file_);
}

ProviderHarness::ProviderHarness() {
    testsupport::LogCapture::install();
    sandbox_ = std::make_unique<testsupport::Sandbox>();
    server_ = std::make_unique<testsupport::CloudServer>();
    if (!server_->started()) return;
    server_->createUser(sandbox_->userInfoFile());
    CloudApiSettings settings;
    settings.userInfoFile = sandbox_->userInfoFile();
    settings.appSecret = server_->appSecret();
    settings.openSignIn = [](const std::string&) {};
    settings.notify = [](const std::wstring&) {};
    settings.limits.connectTimeoutSeconds = 5;
    cloud_ = std::make_unique<CloudApi>(settings);
    tasks_ = std::make_unique<TaskQueue>(sandbox_->root() / "TaskQueueData.dat");
    bindings_ = std::make_unique<ProviderBindings>(ProviderBindings{*cloud_, *tasks_});
    root_ = sandbox_->home() / "BrivonDrive";
    fs::create_directories(root_);
    setSyncRootPath(rootWide());
}

ProviderHarness::~ProviderHarness() {
    disconnect();
    if (!root_.empty()) {
        unregisterSyncRoot(MakeSyncRootId());
        struct stat st {};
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
    if (!registerSyncRoot(makeSyncRootRecord(rootWide()))) return lastRegistryError();
    const HRESULT hr = connectSyncRootWith(rootWide(), *bindings_, &key_);
    connected_ = hr == S_OK;
    return hr;
}

void ProviderHarness::disconnect() {
    if (connected_) CfDisconnectSyncRoot(key_);
    connected_ = false;
}

std::string ProviderHarness::topFolderId(const std::string& name) {
    for (const auto& r : server_->records()) {
        if (r.value("parentFolderId", "") == "0" && r.value("name", "") == name) return r.value("cloudId", "");
    }
    throw std::runtime_error("no top-level folder " + name);
}

nlohmann::json ProviderHarness::record(const std::string& cloudId) {
    for (const auto& r : server_->records()) {
        if (r.value("cloudId", "") == cloudId) return r;
    }
    return nullptr;
}

std::vector<nlohmann::json> ProviderHarness::requestsTo(const std::string& path) {
    std::vector<nlohmann::json> out;
    for (const auto& r : server_->requests()) {
        if (r.value("path", "") == path) out.push_back(r);
    }
    return out;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string xattr(const fs::path& path, const char* name) {
    char buf[4096];
    ssize_t n = ::getxattr(path.c_str(), name, buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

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
