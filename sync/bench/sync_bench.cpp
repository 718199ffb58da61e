// Sync engine benchmark against skyfold-cloud, with the production pacing (a change batch at
// most every 3 s, copy-completion passes every second). The sync root is a plain folder whose
// placeholders are kept in extended attributes, as in the engine tests; the mounted filter is
// measured by its own benchmark.
//  1. 1 000 small files copied (cp -r) into "我的文库": time until all are saved, files/s.
//  2. one 256 MiB file: time from the copy until it is saved.
//  3. the upload of the same 256 MiB through the engine's upload call, next to curl -T.
#include <spawn.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "cloud/cloud_api.h"
#include "platform/text.h"
#include "sync/cloud_sync_services.h"
#include "sync/sync_engine.h"
#include "sync/wide_path.h"
#include "tests/support/cloud_server.h"

extern char** environ;

namespace skyfold {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class XattrServices : public CloudSyncServices {
public:
    explicit XattrServices(CloudApi& api) : CloudSyncServices(api, [](const std::wstring&) {}) {}
    std::wstring getPlaceholderCloudId(const std::wstring& path) override { return read(path).value_or(L""); }
    bool isPlaceholder(const std::wstring& path) override { return read(path).has_value(); }
    void ConvertToPlaceholder(const std::wstring& path, const std::wstring& id) override { write(path, id); }
    void setPlaceholderIdentity(const std::wstring& path, const std::wstring& id) override { write(path, id); }
    void UpdateDirPlaceholder(const std::wstring& path, const std::wstring& id) override { write(path, id); }
    void hydratePlaceholder(const std::wstring&) override {}
    void dehydratePlaceholder(const std::wstring&) override {}
    std::uint32_t enableOnDemandPopulation(const std::wstring&) override { return 0; }

private:
    std::optional<std::wstring> read(const std::wstring& path) {
        char buffer[256];
        const ssize_t n = ::lgetxattr(widePath(path).c_str(), "user.skyfoldbench.id", buffer, sizeof buffer);
        if (n < 0) return std::nullopt;
        return utf8ToWide(std::string(buffer, static_cast<std::size_t>(n)));
    }
    void write(const std::wstring& path, const std::wstring& id) {
        const std::string v = wideToUtf8(id);
        ::lsetxattr(widePath(path).c_str(), "user.skyfoldbench.id", v.data(), v.size(), 0);
    }
};

int runProgram(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::size_t savedWithPrefix(testsupport::CloudServer& server, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& r : server.records())
        if (r.value("status", 0) == 0 && r.value("fileType", 0) != 0 && r.value("name", "").rfind(prefix, 0) == 0) ++n;
    return n;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int run() {
    testsupport::Sandbox box;
    testsupport::CloudServer server;
    if (!server.started()) {
        std::printf("skipped: %s\n", server.skipReason().c_str());
        return 0;
    }
    server.createUser(box.userInfoFile());
    CloudApiSettings settings;
    settings.userInfoFile = box.userInfoFile();
    settings.appSecret = server.appSecret();
    settings.notify = [](const std::wstring&) {};
    settings.openSignIn = [](const std::string&) {};
    CloudApi api(settings);
    XattrServices services(api);
    const fs::path root = box.root() / "BrivonDrive";
    fs::create_directories(root);
    const nlohmann::json top = api.getFileList("0");
    if (!top.is_object() || !top.contains("list")) {
        std::printf("the top-level listing failed\n");
        return 1;
    }
    for (const auto& item : top.at("list")) {
        fs::create_directories(root / item.at("name").get<std::string>());
        services.ConvertToPlaceholder(pathWide(root / item.at("name").get<std::string>()),
                                      utf8ToWide(item.at("cloudId").get<std::string>()));
    }
    const fs::path library = root / "我的文库";
    const fs::path source = box.root() / "source";
    fs::create_directories(source / "small");
    for (int i = 0; i < 1000; ++i) std::ofstream(source / "small" / ("s" + std::to_string(i) + ".txt")) << std::string(1024, 'a' + i % 26);
    {
        std::ofstream big(source / "big.pdf", std::ios::binary);
        std::string block(1 << 20, '\0');
        for (int i = 0; i < 256; ++i) {
            for (std::size_t j = 0; j < block.size(); j += 4096) block[j] = static_cast<char>(i + j);
            big.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }

    TaskQueue queue(box.root() / "TaskQueueData.dat");
    std::atomic<bool> stop{false};
    SyncEngine engine(services, queue, root, box.root() / "Trash", stop);
    std::thread loop([&] { engine.runWatchAndWait(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    auto t0 = Clock::now();
    runProgram({"cp", "-r", (source / "small").string(), (library / "small").string()});
    while (savedWithPrefix(server, "s") < 1000 && since(t0) < 180) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double smallSeconds = since(t0);
    const std::size_t smallSaved = savedWithPrefix(server, "s");

    auto t1 = Clock::now();
    runProgram({"cp", (source / "big.pdf").string(), (library / "big.pdf").string()});
    while (savedWithPrefix(server, "big") < 1 && since(t1) < 180) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double bigSeconds = since(t1);
    stop.store(true);
    loop.join();

    // The upload alone: the engine's call and curl, same bytes, fresh pre-signed URLs.
    const double mib = 256.0;
    const std::string url1 = api.getUploadUrl("bench1.pdf").at("url");
    auto t2 = Clock::now();
    services.uploadFile(pathWide(source / "big.pdf"), url1);
    const double engineUpload = since(t2);
    const std::string url2 = api.getUploadUrl("bench2.pdf").at("url");
    auto t3 = Clock::now();
    runProgram({"curl", "-s", "-o", "/dev/null", "-T", (source / "big.pdf").string(), url2});
    const double curlUpload = since(t3);

    std::printf("small files: %zu of 1000 saved in %.2f s (%.1f files/s)\n", smallSaved, smallSeconds, smallSaved / smallSeconds);
    std::printf("256 MiB file: copied to saved in %.2f s (%.1f MiB/s end to end)\n", bigSeconds, mib / bigSeconds);
    std::printf("upload of 256 MiB: engine %.2f s (%.1f MiB/s), curl -T %.2f s (%.1f MiB/s), ratio %.2f\n", engineUpload,
                mib / engineUpload, curlUpload, mib / curlUpload, curlUpload / engineUpload);
    return 0;
}

}  // namespace
}  // namespace skyfold

int main() { return skyfold::run(); }
