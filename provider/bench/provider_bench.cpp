// Provider benchmark, end to end through the real filter and skyfold-cloud:
//  1. cold read of a 256 MiB dehydrated file through the mount (placeholder to bytes on the
//     reader's side), next to `curl -o` of the same object from skyfold-cloud, in one run;
//     prints time to first byte, throughput and the ratio (target: at least 0.7x curl);
//  2. cold `ls -l` of a folder of 10 000 items (listing request and placeholder creation
//     included), a fresh folder each round; target under 0.5 s;
//  3. renames through the mount, one `mv` each: of cloud files (the provider is asked, keeps
//     the rename's intent on disk before it answers, and pushes the new name after it) next
//     to files of no cloud item (no question); prints the median time of one `mv` of each.
// Usage: provider_bench [--size-mib N] [--items N] [--rounds N] [--list-rounds N] [--renames N]
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "filter/cloud_files.h"
#include "provider/tests/provider_fixture.h"

using namespace skyfold;
using namespace skyfold::providertest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Read {
    double firstByte = 0;
    double total = 0;
    std::size_t bytes = 0;
    int exitCode = -1;
};

// Runs the program and drains its standard output, noting when the first byte arrived.
Read timedRead(const std::vector<std::string>& argv) {
    Read r;
    const auto t0 = Clock::now();
    Started s = start(argv);
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(s.out, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (r.bytes == 0) r.firstByte = seconds(Clock::now() - t0);
        r.bytes += static_cast<std::size_t>(n);
    }
    ::close(s.out);
    s.out = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    r.exitCode = wait(s).exitCode;
    r.total = seconds(Clock::now() - t0);
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t sizeMib = 256, items = 10000, rounds = 9, listRounds = 5, renames = 100;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--size-mib")) sizeMib = std::strtoul(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--items")) items = std::strtoul(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--rounds")) rounds = std::max<std::size_t>(1, std::strtoul(argv[i + 1], nullptr, 10));
        else if (!std::strcmp(argv[i], "--list-rounds")) listRounds = std::max<std::size_t>(1, std::strtoul(argv[i + 1], nullptr, 10));
        else if (!std::strcmp(argv[i], "--renames")) renames = std::max<std::size_t>(1, std::strtoul(argv[i + 1], nullptr, 10));
    }
    setCallbackTimeout(std::chrono::seconds(120));
    int exitCode = 0;
    const auto harness = connectedHarnessForBench(&exitCode);
    if (!harness) return exitCode;
    ProviderHarness& h = *harness;
    // The provider's console trace goes to a file, so the figures stay readable.
    std::fflush(stdout);
    const int realStdout = ::dup(1);
    {
        const int sink = ::open((h.sandbox().root() / "console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(sink, 1);
        ::close(sink);
    }
    FILE* out = ::fdopen(realStdout, "w");

    const std::string libraryId = h.topFolderId("我的文库");
    const std::size_t size = sizeMib * 1024 * 1024;
    const nlohmann::json big = h.server().createFile(libraryId, "big.bin", patternBytes(size, 11));
    // The listing folders exist before the library is listed; they are filled later.
    std::vector<std::string> folderIds;
    for (std::size_t round = 0; round < listRounds; ++round)
        folderIds.push_back(h.server().createFolder(libraryId, "many-" + std::to_string(round + 1)));
    for (std::size_t i = 0; i < renames; ++i) h.server().createFile(libraryId, "cloud-" + std::to_string(i) + ".txt", "x");
    const fs::path library = h.root() / "我的文库";
    run({"ls", library.string()});
    const fs::path file = library / "big.bin";
    const fs::path curlTarget = h.sandbox().root() / "curl.out";

    std::vector<double> curlTimes, catTimes, catFirst, curlFirst;
    for (std::size_t round = 0; round < rounds; ++round) {
        const std::string url = h.cloud().getDownloadUrl(big["fileUrl"].get<std::string>())["url"][0];
        fs::remove(curlTarget);
        const auto t0 = Clock::now();
        const auto curl = run({"curl", "-s", "-o", curlTarget.string(), url});
        curlTimes.push_back(seconds(Clock::now() - t0));
        const Read curlPipe = timedRead({"curl", "-s", url});
        curlFirst.push_back(curlPipe.firstByte);
        if (curl.exitCode != 0 || fs::file_size(curlTarget) != size) {
            std::fprintf(out, "curl failed\n");
            return 1;
        }
        FileHandle handle = FileHandle::open(file, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
        CfDehydratePlaceholder(handle, 0, 0x7FFFFFFFFFFFFFFF, CF_DEHYDRATE_FLAG_NONE, nullptr);
        handle.close();
        const Read cat = timedRead({"cat", file.string()});
        if (cat.exitCode != 0 || cat.bytes != size) {
            std::fprintf(out, "cat failed (exit %d, %zu bytes)\n", cat.exitCode, cat.bytes);
            return 1;
        }
        catTimes.push_back(cat.total);
        catFirst.push_back(cat.firstByte);
        std::fprintf(out, "round %zu: curl -o %.3f s, cold cat %.3f s (first byte %.3f s)\n", round + 1,
                     curlTimes.back(), cat.total, cat.firstByte);
        std::fflush(out);
    }
    const double mib = static_cast<double>(size) / (1024.0 * 1024.0);
    const double curlT = median(curlTimes), catT = median(catTimes);
    std::fprintf(out, "cold read of %zu MiB (median of %zu):\n", sizeMib, rounds);
    std::fprintf(out, "  curl -o from skyfold-cloud : %.3f s  %.0f MiB/s  first byte (curl to a pipe) %.3f s\n", curlT,
                 mib / curlT, median(curlFirst));
    std::fprintf(out, "  cat through the mount      : %.3f s  %.0f MiB/s  first byte %.3f s\n", catT, mib / catT,
                 median(catFirst));
    std::fprintf(out, "  throughput ratio mount/curl: %.2fx (target >= 0.70x)\n", curlT / catT);
    std::fflush(out);

    // Cold listing: one folder of `items` per round, each listed once, the median kept.
    std::vector<double> listings;
    for (std::size_t round = 0; round < listRounds; ++round) {
        const std::string name = "many-" + std::to_string(round + 1);
        const std::string& id = folderIds[round];
        const auto seedStart = Clock::now();
        for (std::size_t i = 0; i < items; ++i) {
            if (i % 2 == 0) h.server().createFolder(id, "folder-" + std::to_string(i));
            else h.server().createFile(id, "file-" + std::to_string(i) + ".txt", "x");
        }
        const double seeded = seconds(Clock::now() - seedStart);
        ::sync();  // the seeding's disk writes are not the listing's
        const auto l0 = Clock::now();
        const auto ls = run({"ls", "-l", (library / name).string()});
        listings.push_back(seconds(Clock::now() - l0));
        std::size_t lines = 0;
        for (char c : ls.out) lines += c == '\n';
        std::fprintf(out, "round %zu: seeded %zu items in %.1f s; cold ls -l %.3f s (%zu lines, exit %d)\n", round + 1,
                     items, seeded, listings.back(), lines, ls.exitCode);
        std::fflush(out);
    }
    std::fprintf(out, "cold ls -l of %zu items (median of %zu): %.3f s (target < 0.5 s)\n", items, listRounds,
                 median(listings));
    std::fflush(out);

    // Renames: cloud files (asked, intent kept, pushed) and local files of no cloud item.
    // Made by another process: requests of this one raise no callbacks.
    run({"sh", "-c", "i=0; while [ $i -lt \"$2\" ]; do : > \"$1/local-$i.txt\"; i=$((i+1)); done", "sh",
         library.string(), std::to_string(renames)});
    auto timedRenames = [&](const std::string& prefix) {
        std::vector<double> times;
        int failed = 0;
        for (std::size_t i = 0; i < renames; ++i) {
            const std::string name = prefix + std::to_string(i);
            const auto t0 = Clock::now();
            failed += run({"mv", (library / (name + ".txt")).string(), (library / (name + "-renamed.txt")).string()}).exitCode != 0;
            times.push_back(seconds(Clock::now() - t0));
        }
        return std::make_pair(median(times), failed);
    };
    const auto [cloudMv, cloudFailed] = timedRenames("cloud-");
    const auto [localMv, localFailed] = timedRenames("local-");
    std::fprintf(out, "mv in the mount (median of %zu): cloud file %.1f ms (%d failed), file of no cloud item %.1f ms "
                      "(%d failed), difference %.1f ms\n",
                 renames, cloudMv * 1000, cloudFailed, localMv * 1000, localFailed, (cloudMv - localMv) * 1000);
    std::fclose(out);
    return 0;
}
