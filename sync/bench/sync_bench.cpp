// Sync engine benchmark through the mounted filter, with the provider's callbacks, skyfold-cloud
// as the peer and the production pacing (a change batch at most every 3 s, copy-completion
// passes every second):
//  1. 1 000 small files copied (cp -r, another process) into "我的文库": time until all are
//     saved in skyfold-cloud, files/s, and where the time goes: the wait before the first
//     file is saved (the pacing), then the per-file work (requests per file, task file).
//  2. one 256 MiB file copied in: time until it is saved.
//  3. the upload of the same 256 MiB through the engine's upload call, next to curl -T of the
//     same bytes, taking turns in one run (target: at least 0.8x curl).
// Prints figures and ratios; checks nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "filter/cloud_files.h"
#include "platform/text.h"
#include "provider/tests/provider_fixture.h"
#include "sync/provider_sync_services.h"
#include "sync/sync_engine.h"
#include "core/wide_path.h"

namespace skyfold {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using providertest::ProviderHarness;
using providertest::run;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::size_t savedWithPrefix(testsupport::CloudServer& server, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& r : server.records())
        if (r.value("status", 0) == 0 && r.value("fileType", 0) != 0 && r.value("name", "").rfind(prefix, 0) == 0) ++n;
    return n;
}

// Polls until `want` files named with `prefix` are saved (or 180 s pass); notes when the first
// one was seen.
struct SaveProgress {
    double first = -1;
    double all = -1;
    std::size_t saved = 0;
};
SaveProgress waitForSaves(testsupport::CloudServer& server, const std::string& prefix, std::size_t want,
                          Clock::time_point t0) {
    SaveProgress p;
    while (since(t0) < 180) {
        p.saved = savedWithPrefix(server, prefix);
        if (p.saved > 0 && p.first < 0) p.first = since(t0);
        if (p.saved >= want) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    p.all = since(t0);
    return p;
}

int run() {
    int exitCode = 0;
    const auto harness = providertest::connectedHarnessForBench(&exitCode);
    if (!harness) return exitCode;
    ProviderHarness& h = *harness;
    // The client's console lines go to a file, so the figures stay readable.
    providertest::StdoutCapture console;
    // The figures go to stderr's own open file: reopening /dev/stderr for writing would
    // truncate a file that stderr was redirected to (a report being appended to).
    FILE* out = ::fdopen(::dup(2), "w");
    if (out == nullptr) return 1;

    ProviderSyncServices services(h.cloud(), [](const std::wstring&) {}, h.rootWide());
    std::atomic<bool> stop{false};
    h.activity().reset();
    SyncEngine engine(services, h.tasks(), h.root(), h.sandbox().root() / "Trash", stop, h.activity());
    std::thread loop([&] { engine.runWatchAndWait(); });
    run({"ls", h.root().string()});
    const fs::path library = h.root() / "我的文库";
    run({"ls", library.string()});

    const fs::path source = h.sandbox().root() / "source";
    fs::create_directories(source / "small");
    for (int i = 0; i < 1000; ++i)
        std::ofstream(source / "small" / ("s" + std::to_string(i) + ".txt")) << std::string(1024, 'a' + i % 26);
    {
        std::ofstream big(source / "big.pdf", std::ios::binary);
        std::string block(1 << 20, '\0');
        for (int i = 0; i < 256; ++i) {
            for (std::size_t j = 0; j < block.size(); j += 4096) block[j] = static_cast<char>(i + j);
            big.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }

    h.server().clearRequests();
    auto t0 = Clock::now();
    const auto copied = run({"cp", "-r", (source / "small").string(), (library / "small").string()});
    const double copySeconds = since(t0);
    const SaveProgress small = waitForSaves(h.server(), "s", 1000, t0);
    std::map<std::string, std::size_t> perPath;
    for (const auto& r : h.server().requests()) ++perPath[r.value("path", std::string("?"))];

    auto t1 = Clock::now();
    run({"cp", (source / "big.pdf").string(), (library / "big.pdf").string()});
    const SaveProgress big = waitForSaves(h.server(), "big", 1, t1);
    stop.store(true);
    loop.join();

    // The upload alone: the engine's call and curl, same bytes, fresh pre-signed URLs, taking
    // turns; the medians of three rounds.
    const double mib = 256.0;
    h.server().setConfig({{"quota", std::int64_t{16} << 30}});  // room for six more copies
    std::vector<double> engineTimes, curlTimes;
    for (int round = 0; round < 3; ++round) {
        const std::string url1 = h.cloud().getUploadUrl("bench-e" + std::to_string(round) + ".pdf").at("url");
        auto t2 = Clock::now();
        services.uploadFile(pathWide(source / "big.pdf"), url1);
        engineTimes.push_back(since(t2));
        const std::string url2 = h.cloud().getUploadUrl("bench-c" + std::to_string(round) + ".pdf").at("url");
        auto t3 = Clock::now();
        run({"curl", "-s", "-o", "/dev/null", "-T", (source / "big.pdf").string(), url2});
        curlTimes.push_back(since(t3));
    }
    std::sort(engineTimes.begin(), engineTimes.end());
    std::sort(curlTimes.begin(), curlTimes.end());
    const double engineUpload = engineTimes[1], curlUpload = curlTimes[1];

    std::fprintf(out, "1 000 small files copied into the mount (cp -r took %.2f s, exit %d):\n", copySeconds,
                 copied.exitCode);
    std::fprintf(out, "  %zu of 1000 saved in %.2f s: %.1f files/s overall\n", small.saved, small.all,
                 static_cast<double>(small.saved) / small.all);
    std::fprintf(out, "  first file saved after %.2f s (pacing: change batch <= 3 s, then a 1 s stable pass)\n",
                 small.first);
    const double work = small.all - small.first;
    std::fprintf(out, "  then %.2f s for the rest: %.1f ms per file (%.1f files/s once paced)\n", work,
                 1000.0 * work / std::max<std::size_t>(1, small.saved), static_cast<double>(small.saved) / work);
    std::fprintf(out, "  service requests for them:");
    for (const auto& [path, n] : perPath) std::fprintf(out, " %s x%zu", path.c_str(), n);
    std::fprintf(out, "\n256 MiB file copied into the mount: saved after %.2f s (%.1f MiB/s end to end)\n", big.all,
                 mib / big.all);
    std::fprintf(out, "upload of 256 MiB (median of 3): engine %.2f s (%.1f MiB/s), curl -T %.2f s (%.1f MiB/s), ratio %.2fx (target >= 0.8x)\n",
                 engineUpload, mib / engineUpload, curlUpload, mib / curlUpload, curlUpload / engineUpload);
    std::fclose(out);
    return 0;
}

}  // namespace
}  // namespace skyfold

int main() { return skyfold::run(); }
