// Benchmark of the cloud-files filter on a real mount, with the test provider.
//   cloudfiles_bench [read|list|memory|all]
// read:   warm sequential read of a hydrated 256 MiB file through the mount, side by side
//         with reading the same bytes from the backing store (target: at least 0.8x);
// list:   `ls -l` of a populated folder of 10 000 placeholders on a fresh mount and warm
//         (targets: under 0.3 s and under 50 ms), next to `ls -l` of the backing folder;
// memory: RSS growth of this process with 100 000 placeholders known to the filter and the
//         kernel (target: under 64 MiB).
// Prints figures and ratios; it checks nothing and always exits 0 unless setup fails.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "filter/cloud_files.h"
#include "filter/tests/filter_fixture.h"
#include "platform/console.h"

using namespace skyfold;
using namespace skyfold::testing;
using namespace skyfold::testsupport;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    consoleWrite(std::string_view(buffer));
}

// Reads the whole file with 1 MiB reads; returns seconds.
double readFile(const std::string& path, std::size_t* total) {
    std::vector<char> buffer(1 << 20);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    auto start = Clock::now();
    std::size_t sum = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        sum += static_cast<std::size_t>(n);
    }
    double s = seconds(Clock::now() - start);
    ::close(fd);
    *total = sum;
    return s;
}

double timeRun(const std::vector<std::string>& argv) {
    auto start = Clock::now();
    RunResult r = run(argv);
    double s = seconds(Clock::now() - start);
    if (r.exitCode != 0) say("  (%s failed: %s)\n", argv[0].c_str(), r.err.c_str());
    return s;
}

long rssKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

std::filesystem::path storeTree(const std::filesystem::path& root) { return *filterStoreFolder(root) / "tree"; }

void benchRead() {
    say("== warm sequential read, 256 MiB ==\n");
    Sandbox sandbox;
    TestProvider provider(sandbox.dir() / "staging");
    std::string content(256u << 20, '\0');
    for (std::size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>(i / 4096);
    provider.addItem(L"0", {L"big.bin", L"file-id-bench-big", false, std::move(content)});
    if (provider.connect(sandbox.root()) != S_OK) return say("connect failed\n");
    run({"ls", sandbox.root().string()});
    auto hydrateStart = Clock::now();
    RunResult cat = run({"sh", "-c", "cat \"$0\" > /dev/null", (sandbox.root() / "big.bin").string()});
    say("first read (hydration through FETCH_DATA in 400 KiB chunks): %.2f s\n", seconds(Clock::now() - hydrateStart));
    std::string mount = (sandbox.root() / "big.bin").string();
    std::string store = (storeTree(sandbox.root()) / "big.bin").string();
    std::size_t bytes = 0;
    readFile(store, &bytes);  // warm both
    readFile(mount, &bytes);
    double bestMount = 1e9, bestStore = 1e9;
    for (int i = 0; i < 5; ++i) {
        bestStore = std::min(bestStore, readFile(store, &bytes));
        bestMount = std::min(bestMount, readFile(mount, &bytes));
    }
    double gb = static_cast<double>(bytes) / 1e9;
    say("backing store: %.2f GB/s   mount: %.2f GB/s   ratio mount/store: %.2fx (target >= 0.8x)\n", gb / bestStore,
        gb / bestMount, bestStore / bestMount);
}

void benchList() {
    say("== ls -l of 10 000 placeholders ==\n");
    Sandbox sandbox;
    TestProvider provider(sandbox.dir() / "staging");
    provider.addItem(L"0", {L"many", L"folder-id-bench-many", true, ""});
    for (int i = 0; i < 10000; ++i) {
        provider.addItem(L"folder-id-bench-many", {L"document-" + std::to_wstring(i) + L".pdf",
                                                   L"file-id-bench-" + std::to_wstring(i), false, "x"});
    }
    if (provider.connect(sandbox.root()) != S_OK) return say("connect failed\n");
    std::string folder = (sandbox.root() / "many").string();
    run({"ls", sandbox.root().string()});
    say("first listing (FETCH_PLACEHOLDERS creating 10 000 placeholders): %.3f s\n", timeRun({"ls", "-l", folder}));
    provider.disconnect();
    if (provider.connect(sandbox.root()) != S_OK) return say("reconnect failed\n");
    double fresh = timeRun({"ls", "-l", folder});
    double warm = 1e9;
    for (int i = 0; i < 5; ++i) warm = std::min(warm, timeRun({"ls", "-l", folder}));
    std::string store = (storeTree(sandbox.root()) / "many").string();
    timeRun({"ls", "-l", store});
    double local = 1e9;
    for (int i = 0; i < 5; ++i) local = std::min(local, timeRun({"ls", "-l", store}));
    say("fresh mount: %.3f s (target < 0.3 s)   warm: %.1f ms (target < 50 ms)   backing folder: %.1f ms\n", fresh,
        warm * 1000, local * 1000);
}

void benchMemory() {
    say("== memory with 100 000 placeholders known ==\n");
    Sandbox sandbox;
    TestProvider provider(sandbox.dir() / "staging");
    for (int f = 0; f < 10; ++f) {
        std::wstring folderId = L"folder-id-mem-" + std::to_wstring(f);
        provider.addItem(L"0", {L"folder" + std::to_wstring(f), folderId, true, ""});
        for (int i = 0; i < 10000; ++i) {
            provider.addItem(folderId, {L"item-" + std::to_wstring(i) + L".epub",
                                        L"file-id-mem-" + std::to_wstring(f) + L"-" + std::to_wstring(i), false, ""});
        }
    }
    long before = rssKiB();
    if (provider.connect(sandbox.root()) != S_OK) return say("connect failed\n");
    run({"ls", sandbox.root().string()});
    for (int f = 0; f < 10; ++f) run({"ls", "-l", (sandbox.root() / ("folder" + std::to_string(f))).string()});
    long after = rssKiB();
    say("RSS before connecting: %.1f MiB, with 100 000 placeholders listed: %.1f MiB, filter's share: %.1f MiB (target < 64 MiB)\n",
        before / 1024.0, after / 1024.0, (after - before) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "all";
    std::string reason = fuseUnavailableReason();
    if (!reason.empty()) {
        say("FUSE is not usable here: %s\n", reason.c_str());
        return 1;
    }
    // Memory first, before the big buffers of the other runs exist.
    if (mode == "memory" || mode == "all") benchMemory();
    if (mode == "list" || mode == "all") benchList();
    if (mode == "read" || mode == "all") benchRead();
    return 0;
}
