// Load campaign: the real client, its mount and skyfold-cloud under three loads, one after the
// other: a folder of many items listed with ls -l, several readers each reading a different
// large file at once (compared byte for byte with the cloud's content), and many files copied
// in by one cp (all saved in the cloud with their MD5 and bytes). During each phase the
// client's resident memory and open descriptors are sampled every 100 ms (and its VmHWM,
// reset at the start of the phase, catches a peak between two samples); the figures are
// printed. Afterwards the client's descriptors come back to what it held before the load.
//
// SKYFOLD_CAMPAIGN=full: 100 000 items, 10 readers of 16 MiB, 1 000 copies, and the memory
// target (under 100 MiB in every phase) is checked; otherwise 10 000 items, 4 readers of
// 4 MiB, 200 copies, and only a generous memory bound is. SKYFOLD_LOAD_CLIENT=<path> runs
// another build of the client (to compare figures); the sandbox gets a copy of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "cloud/hashing.h"
#include "host/tests/process_sandbox.h"
#include "tests/campaigns/campaign_support.h"
#include "tests/support/cloud_server.h"
#include "tests/support/programs.h"

namespace skyfold {
namespace {

using namespace std::chrono_literals;
using campaign::fs::path;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct PhaseFigures {
    long peakRssKb = 0;   // highest VmRSS sampled
    long hwmKb = 0;       // VmHWM at the end of the phase (reset at its start)
    long peakFds = 0;
    int samples = 0;
    double seconds = 0;
    long peakKb() const { return std::max(peakRssKb, hwmKb); }
};

// Samples one process's VmRSS and descriptor count every 100 ms on its own thread while a
// phase runs.
class ResourceSampler {
public:
    explicit ResourceSampler(pid_t pid) : pid_(pid), thread_([this] { loop(); }) {}
    ~ResourceSampler() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void begin() {
        campaign::resetPeakResident(pid_);
        std::lock_guard lock(mu_);
        figures_ = {};
        started_ = Clock::now();
        sampling_ = true;
        sampleLocked();
    }
    PhaseFigures end() {
        std::lock_guard lock(mu_);
        sampleLocked();
        sampling_ = false;
        figures_.hwmKb = campaign::peakResidentKb(pid_);
        figures_.seconds = std::chrono::duration<double>(Clock::now() - started_).count();
        return figures_;
    }

private:
    void sampleLocked() {
        figures_.peakRssKb = std::max(figures_.peakRssKb, campaign::residentKb(pid_));
        figures_.peakFds = std::max(figures_.peakFds, campaign::openDescriptors(pid_));
        ++figures_.samples;
    }
    void loop() {
        std::unique_lock lock(mu_);
        while (!stop_) {
            if (sampling_) sampleLocked();
            wake_.wait_for(lock, 100ms, [this] { return stop_; });
        }
    }

    const pid_t pid_;
    std::mutex mu_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool sampling_ = false;
    PhaseFigures figures_;
    Clock::time_point started_;
    std::thread thread_;
};

void printPhase(const char* name, const PhaseFigures& f) {
    std::printf("[ load     ] %-8s %6.1f s  peak RSS %5.1f MiB (sampled %5.1f MiB, %d samples)  peak descriptors %ld\n",
                name, f.seconds, f.peakKb() / 1024.0, f.peakRssKb / 1024.0, f.samples, f.peakFds);
}

// The names in `ls -l` output (one entry a line after "total"; names hold no spaces here).
std::set<std::string> namesListed(const std::string& out) {
    std::set<std::string> names;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("total", 0) == 0) continue;
        const auto space = line.rfind(' ');
        if (space != std::string::npos) names.insert(line.substr(space + 1));
    }
    return names;
}

TEST(LoadCampaignTest, ListingReadersAndCopiesStayBoundedAndLeakNoDescriptor) {
    if (auto reason = testsupport::fuseUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    testsupport::CloudServer server;
    if (!server.started()) GTEST_SKIP() << server.skipReason();
    const bool full = campaign::fullSize();
    const int Items = full ? 100000 : 10000;
    const int Readers = full ? 10 : 4;
    const std::size_t ReadBytes = (full ? 16u : 4u) << 20;
    const int Copies = full ? 1000 : 200;
    [[maybe_unused]] const long BoundKb = (full ? 100L : 256L) * 1024;

    hosttest::Sandbox box;
    if (const char* other = std::getenv("SKYFOLD_LOAD_CLIENT"); other != nullptr && *other != '\0') {
        fs::copy_file(other, box.executable(), fs::copy_options::overwrite_existing);
    }
    const path settingsFile = box.root() / "config" / "brivon" / "user_info";
    server.createUser(settingsFile);
    nlohmann::json records = server.records();
    const std::string libraryId = campaign::folderId(records, "我的文库");
    const std::string shelfId = campaign::folderId(records, "我的书架");
    ASSERT_FALSE(libraryId.empty());
    ASSERT_FALSE(shelfId.empty());

    // The large folder, seeded into the service's store by skyfold-cloud itself: one small
    // object per item ("item-<i>" holding its index).
    const path seedRoot = box.root() / "seed";
    const path seedFolder = seedRoot / "我的文库" / "many";
    fs::create_directories(seedFolder);
    for (int i = 0; i < Items; ++i) std::ofstream(seedFolder / ("item-" + std::to_string(i))) << i;
    const auto seeded = testsupport::run({testsupport::CloudServer::binaryPath().string(), "seed", "--data",
                                          (server.dataFolder() / "store").string(), "--from", seedRoot.string(), "--user-id", "u1000"});
    ASSERT_EQ(seeded.exitCode, 0) << seeded.out << seeded.err;
    fs::remove_all(seedRoot);

    // The readers' files, and the bytes each must read, kept beside for cmp.
    const std::string readFolderId = server.createFolder(libraryId, "read");
    std::vector<std::string> readNames;
    fs::create_directories(box.root() / "expected");
    for (int i = 0; i < Readers; ++i) {
        readNames.push_back("large-" + std::to_string(i) + ".bin");
        const std::string content = campaign::contentFor(5000 + i, ReadBytes);
        server.createFile(readFolderId, readNames.back(), content);
        std::ofstream(box.root() / "expected" / readNames.back(), std::ios::binary) << content;
    }
    // The copies: 1 byte to 64 KiB.
    std::vector<path> sources;
    std::vector<std::string> sourceMd5;
    fs::create_directories(box.root() / "src");
    for (int i = 0; i < Copies; ++i) {
        sources.push_back(box.root() / "src" / ("copy-" + std::to_string(i) + ".txt"));
        const std::string content = campaign::contentFor(i, static_cast<std::size_t>((i * 7919) % 65536 + 1));
        sourceMd5.push_back(md5Hex(content));
        std::ofstream(sources.back(), std::ios::binary) << content;
    }

    hosttest::StartOptions options;
    options.addEnvironment = {"SKYFOLD_APP_SECRET=" + server.appSecret()};
    const path root = box.home() / "BrivonDrive";
    const path library = root / "我的文库";
    const path shelf = root / "我的书架";
    testsupport::MountCleanup cleanup{root};
    hosttest::Child client(box, {}, options);
    ASSERT_TRUE(testsupport::eventually([&] { return testsupport::run({"ls", shelf.string()}).exitCode == 0; }, 60s))
        << client.output();
    ASSERT_EQ(testsupport::run({"ls", library.string()}).exitCode, 0);
    ASSERT_EQ(testsupport::run({"ls", (library / "read").string()}).exitCode, 0);
    // What the client holds open once it serves: its mount, log, sockets and connections.
    std::this_thread::sleep_for(1s);
    const long fdsBefore = campaign::openDescriptors(client.pid());
    const long linksBefore = campaign::openSocketsAndPipes(client.pid());
    const std::string heldBefore = campaign::descriptorTargets(client.pid());
    ASSERT_GT(fdsBefore, 0);
    ResourceSampler sampler(client.pid());

    // 1. The large folder, listed with ls -l: every item, once.
    sampler.begin();
    const auto listed = testsupport::run({"ls", "-l", (library / "many").string()});
    const PhaseFigures listing = sampler.end();
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    const std::set<std::string> names = namesListed(listed.out);
    EXPECT_EQ(names.size(), static_cast<std::size_t>(Items));
    for (int i = 0; i < Items; ++i) {
        if (!names.count("item-" + std::to_string(i))) {
            ADD_FAILURE() << "item-" << i << " is missing from the listing";
            break;
        }
    }

    // 2. The readers at once, each on its own file.
    sampler.begin();
    std::vector<testsupport::RunResult> reads(Readers);
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < Readers; ++i) {
            threads.emplace_back([&, i] {
                reads[i] = testsupport::run(
                    {"cmp", (box.root() / "expected" / readNames[i]).string(), (library / "read" / readNames[i]).string()});
            });
        }
        for (auto& t : threads) t.join();
    }
    const PhaseFigures reading = sampler.end();
    for (int i = 0; i < Readers; ++i) {
        EXPECT_EQ(reads[i].exitCode, 0) << readNames[i] << " read other bytes or failed: " << reads[i].out << reads[i].err;
    }

    // 3. The copies by one cp; the phase lasts until every one is saved.
    sampler.begin();
    std::vector<std::string> cp{"cp"};
    for (const auto& s : sources) cp.push_back(s.string());
    cp.push_back(shelf.string());
    const auto copied = testsupport::run(cp);
    EXPECT_EQ(copied.exitCode, 0) << copied.err;
    auto allSaved = [&] {
        records = server.records();
        for (int i = 0; i < Copies; ++i) {
            const auto saved = campaign::liveChildren(records, shelfId, sources[i].filename().string());
            if (saved.size() != 1 || saved[0].value("fileMd5", "") != sourceMd5[i]) return false;
        }
        return true;
    };
    const bool saved = testsupport::eventually(allSaved, full ? 600s : 180s);
    const PhaseFigures copying = sampler.end();
    EXPECT_TRUE(saved) << "not every copy reached the cloud with its MD5";
    int wrongObjects = 0;
    for (int i = 0; i < Copies && saved; ++i) {
        const auto record = campaign::liveChildren(records, shelfId, sources[i].filename().string()).at(0);
        if (md5Hex(server.object(record.value("fileUrl", ""))) != sourceMd5[i]) ++wrongObjects;
    }
    EXPECT_EQ(wrongObjects, 0) << "stored objects that do not hold the copied bytes";

    // Back to what it held before. Files, folders, event descriptors and the mount: exactly
    // (a read, upload or listing that kept one open would show here). Sockets and pipes: up to
    // what the cloud client keeps for its next requests, which follows how many requests ran
    // at once, not how much work was done: up to 8 idle service clients and the refresh
    // client, each a libcurl handle with its wakeup pipe or socket pair, and the connections
    // libcurl keeps alive. 21 to 29 more were measured after runs of 200 and of 1 000 copies.
    const long IdleClientSlack = 40;
    long fdsAfter = -1, linksAfter = -1;
    const bool settled = testsupport::eventually(
        [&] {
            fdsAfter = campaign::openDescriptors(client.pid());
            linksAfter = campaign::openSocketsAndPipes(client.pid());
            return fdsAfter - linksAfter <= fdsBefore - linksBefore && linksAfter <= linksBefore + IdleClientSlack;
        },
        30s);
    EXPECT_TRUE(settled) << "descriptors before " << fdsBefore << " (" << linksBefore << " sockets and pipes), after "
                         << fdsAfter << " (" << linksAfter << " sockets and pipes)\nbefore:\n"
                         << heldBefore << "after:\n"
                         << campaign::descriptorTargets(client.pid());

    printPhase("listing", listing);
    printPhase("reading", reading);
    printPhase("copying", copying);
    std::printf("[ load     ] %d items listed, %d readers of %zu MiB, %d copies (%s); descriptors before %ld (%ld sockets and pipes), "
                "after %ld (%ld sockets and pipes)\n",
                Items, Readers, ReadBytes >> 20, Copies, saved ? "all saved" : "NOT all saved", fdsBefore, linksBefore,
                fdsAfter, linksAfter);
#if defined(__SANITIZE_ADDRESS__)
    // Not checked under AddressSanitizer: its quarantine keeps freed blocks resident (up to
    // 256 MiB), so the client's freed buffers count as held. The normal build checks it.
    std::printf("[ load     ] memory bound not checked under AddressSanitizer\n");
#else
    for (const auto* phase : {&listing, &reading, &copying}) {
        EXPECT_LT(phase->peakKb(), BoundKb) << "peak resident memory of a phase, KiB";
    }
#endif

    EXPECT_EQ(hosttest::runToExit(box, {"-stop"}), 0);
    EXPECT_TRUE(client.waitExit(30s).has_value()) << "the client did not stop within 30 s";
    EXPECT_FALSE(campaign::mounted(root)) << "the mount outlived the client";
}

}  // namespace
}  // namespace skyfold
