// Fault campaign: the real client, its mount and skyfold-cloud, with a fifth of the service's
// and the object store's replies failing (HTTP 500, a reply that is not JSON, a dropped
// connection, a stall past the client's stall limit, a body cut short) while files are copied
// into the drive and placeholders are read, renamed and deleted. Afterwards every copy is
// saved in the cloud once with its MD5 and its bytes, every read gave the cloud's bytes or
// failed with EIO, every rename and delete reached the cloud, no read waited beyond the
// provider's limit, the client still serves and stops cleanly with its mount gone, and no
// credential was left in a file of the sandbox.
//
// It runs twice: with the faults of an unreachable or broken service, and against a strict
// service (a replayed nonce or an old timestamp refused as {"code":500}, records with members
// their kind does not list refused) whose faults include plain {"code":500} refusals that do
// nothing. Afterwards, once the faults have stopped, nothing is left in the task file.
//
// SKYFOLD_CAMPAIGN=full runs 200 copies and 50 placeholders; otherwise 60 and 15.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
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

using testsupport::MountCleanup;

// The faults, one in five replies: each kind with equal chance.
const nlohmann::json FaultKinds = nlohmann::json::array({
    {{"http_status", 500}, {"body", "Internal Server Error"}},
    {{"http_status", 200}, {"body", "<html><body>maintenance</body></html>"}},
    {{"drop", true}},
    {{"stall_after", 100000}, {"stall_ms", 4500}},  // the client gives up after 2 s of silence
    {{"truncate_at", 20}},      // an envelope cut inside its JSON, a download after 20 bytes
    {{"truncate_at", 500000}},  // a download cut after its first chunk
});

struct ReadOutcome {
    std::string name;
    bool ok = false;
    bool wrongBytes = false;
    std::string error;
    double seconds = 0;
};

void runFaultCampaign(campaign::Stage& stage, const nlohmann::json& faultKinds, bool strict) {
    testsupport::CloudServer& server = stage.server;
    if (strict) server.setConfig({{"replay_code", 500}, {"strict_shapes", 1}});
    const int Copies = campaign::fullSize() ? 200 : 60;
    const int Placeholders = campaign::fullSize() ? 50 : 15;

    nlohmann::json records = server.records();
    const std::string libraryId = campaign::folderId(records, "我的文库");
    const std::string& shelfId = stage.shelfId;
    ASSERT_FALSE(libraryId.empty());
    ASSERT_FALSE(shelfId.empty());
    // Placeholders from 1 byte to 1.2 MB: several chunks for the larger ones.
    std::vector<std::string> names, contents, ids;
    for (int i = 0; i < Placeholders; ++i) {
        names.push_back("cloud-" + std::to_string(i) + ".txt");
        contents.push_back(campaign::contentFor(1000 + i, static_cast<std::size_t>((i * 104729) % 1200000 + 1)));
        ids.push_back(server.createFile(libraryId, names.back(), contents.back())["cloudId"]);
    }
    std::vector<path> sources;
    std::vector<std::string> sourceContents;
    for (int i = 0; i < Copies; ++i) {
        sources.push_back(stage.box.root() / "src" / ("copy-" + std::to_string(i) + ".txt"));
        sourceContents.push_back(campaign::contentFor(i, static_cast<std::size_t>((i * 7919) % 300000 + 1)));
        campaign::fs::create_directories(sources.back().parent_path());
        std::ofstream(sources.back(), std::ios::binary) << sourceContents.back();
    }

    const path& root = stage.root;
    const path library = root / "我的文库";
    const path& shelf = stage.shelf;
    MountCleanup cleanup{root};
    hosttest::Child client(stage.box, {},
                           stage.clientOptions({"SKYFOLD_LONGEST_RETRY_PAUSE_MS=1000", "SKYFOLD_STALL_SECONDS=2",
                                                "SKYFOLD_GIVEN_UP_PAUSE_MS=3000", "SKYFOLD_REFRESH_INTERVAL_MS=5000"}));
    ASSERT_TRUE(stage.serving()) << client.output();

    server.call("POST", "/_test/random-faults",
                nlohmann::json{{"rate", 0.2}, {"seed", 17}, {"replies", faultKinds}}.dump());
    const auto started = Clock::now();

    // The library's listing happens under faults: a user lists again until it works.
    ASSERT_TRUE(testsupport::eventually([&] { return testsupport::run({"ls", library.string()}).exitCode == 0; }, 120s))
        << client.output();

    // Copies in batches of ten on one thread, reads, renames and deletes on another.
    std::atomic<int> copyFailures{0};
    std::thread copier([&] {
        for (int i = 0; i < Copies; i += 10) {
            std::vector<std::string> cp{"cp"};
            for (int k = i; k < std::min(Copies, i + 10); ++k) cp.push_back(sources[k].string());
            cp.push_back(shelf.string());
            if (testsupport::run(cp).exitCode != 0) ++copyFailures;
        }
    });
    std::vector<ReadOutcome> reads;
    std::vector<bool> renamed(Placeholders, false), deleted(Placeholders, false);
    for (int i = 0; i < Placeholders; ++i) {
        const path file = library / names[i];
        ReadOutcome r;
        r.name = names[i];
        const auto before = Clock::now();
        const auto cat = testsupport::run({"cat", file.string()});
        r.seconds = std::chrono::duration<double>(Clock::now() - before).count();
        r.ok = cat.exitCode == 0 && cat.out == contents[i];
        if (cat.exitCode == 0) {
            r.wrongBytes = cat.out != contents[i];
        } else {
            // A failed read may have delivered a beginning: it must be the cloud's.
            r.wrongBytes = contents[i].compare(0, cat.out.size(), cat.out) != 0 || cat.out.size() > contents[i].size();
            r.error = cat.err;
        }
        reads.push_back(r);
        if (i % 2 == 0) {
            renamed[i] = testsupport::run({"mv", file.string(), (library / ("renamed-" + names[i])).string()}).exitCode == 0;
        } else {
            deleted[i] = testsupport::run({"rm", file.string()}).exitCode == 0;
        }
    }
    copier.join();
    const double busySeconds = std::chrono::duration<double>(Clock::now() - started).count();

    int readOk = 0, readEio = 0;
    double longestRead = 0;
    for (const auto& r : reads) {
        SCOPED_TRACE(r.name);
        EXPECT_FALSE(r.wrongBytes) << "a read returned bytes that are not the cloud's";
        if (r.ok) {
            ++readOk;
        } else {
            ++readEio;
            EXPECT_NE(r.error.find("Input/output error"), std::string::npos) << r.error;
        }
        longestRead = std::max(longestRead, r.seconds);
        EXPECT_LT(r.seconds, 75.0) << "a read waited beyond the provider's 60 s limit";
    }
    EXPECT_EQ(copyFailures.load(), 0);

    // Everything reaches the cloud while the faults go on, and in any case once they stop.
    const auto settleStart = Clock::now();
    // A save the service carried out after the client gave up on it may leave a second record
    // of the same object for a while: the next check of the folder removes it.
    auto converged = [&] {
        records = server.records();
        for (int i = 0; i < Copies; ++i) {
            const auto saved = campaign::liveChildren(records, shelfId, sources[i].filename().string());
            if (saved.size() != 1 || saved[0].value("fileMd5", "") != md5Hex(sourceContents[i])) return false;
        }
        for (int i = 0; i < Placeholders; ++i) {
            const auto r = campaign::recordById(records, ids[i]);
            if (!r) return false;
            if (renamed[i] && (r->value("name", "") != "renamed-" + names[i] || r->value("status", 1) != 0)) return false;
            if (deleted[i] && r->value("status", 0) == 0) return false;
        }
        return true;
    };
    const bool settledUnderFaults = testsupport::eventually(converged, 240s);
    const double settleSeconds = std::chrono::duration<double>(Clock::now() - settleStart).count();
    const nlohmann::json figures = nlohmann::json::parse(server.call("GET", "/_test/random-faults").body);
    server.call("POST", "/_test/random-faults", R"({"rate": 0, "replies": []})");
    EXPECT_TRUE(settledUnderFaults) << "the work did not settle while the faults went on";
    const bool settled = settledUnderFaults || testsupport::eventually(converged, 120s);
    EXPECT_TRUE(settled) << client.output().substr(0, 20000);
    // Nothing is left waiting once the service answers again: no task in the task file.
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            std::error_code ec;
            return campaign::fs::file_size(stage.taskFile, ec) == 0 && !ec;
        },
        60s))
        << "tasks are still pending after the faults stopped";

    // Every copy is saved once: a save the service carried out after the client gave up on it
    // is found by its object name, and a second record a late copy made is removed.
    campaign::SavedTally saved;
    for (int i = 0; i < Copies; ++i)
        campaign::expectSaved(server, records, shelfId, sources[i].filename().string(), sourceContents[i], saved);
    EXPECT_EQ(saved.duplicates, 0) << "a copy was saved twice";
    for (int i = 0; i < Placeholders; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_TRUE(renamed[i] || deleted[i]) << "the rename or delete was refused locally";
        const auto r = campaign::recordById(records, ids[i]);
        ASSERT_TRUE(r.has_value());
        if (renamed[i]) {
            EXPECT_EQ(r->value("name", ""), "renamed-" + names[i]);
            EXPECT_EQ(r->value("status", 1), 0);
            // The renamed placeholder still reads the cloud's bytes.
            const auto cat = testsupport::run({"cat", (library / ("renamed-" + names[i])).string()});
            EXPECT_EQ(cat.exitCode, 0) << cat.err;
            EXPECT_TRUE(cat.out == contents[i]) << "the renamed file reads other bytes";
        }
        if (deleted[i]) {
            EXPECT_EQ(r->value("status", 0), 1) << "the delete did not reach the cloud";
        }
    }

    // Still serving: a new file goes up, then a clean stop that leaves no mount.
    const path late = stage.box.root() / "src" / "after-the-faults.txt";
    std::ofstream(late) << "written after the faults";
    ASSERT_EQ(testsupport::run({"cp", late.string(), shelf.string()}).exitCode, 0);
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            const auto saved = campaign::liveChildren(server.records(), shelfId, "after-the-faults.txt");
            return saved.size() == 1 && saved[0].value("fileMd5", "") == md5Hex("written after the faults");
        },
        60s))
        << client.output().substr(0, 20000);
    const auto stopStart = Clock::now();
    EXPECT_EQ(hosttest::runToExit(stage.box, {"-stop"}), 0);
    EXPECT_TRUE(client.waitExit(30s).has_value()) << "the client did not stop within 30 s";
    const double stopSeconds = std::chrono::duration<double>(Clock::now() - stopStart).count();
    EXPECT_FALSE(campaign::mounted(root)) << "the mount outlived the client";
    const std::size_t scanned = stage.expectNoSecretsLeft();
    EXPECT_GE(scanned, 3u);

    std::printf("[ campaign ] %s service: copies %d, placeholders %d, faults %s\n", strict ? "strict" : "lenient", Copies,
                Placeholders, figures.dump().c_str());
    std::printf("[ campaign ] operations %.1f s, everything in the cloud %.1f s later (faults still on), stop %.1f s\n", busySeconds,
                settleSeconds, stopSeconds);
    std::printf("[ campaign ] reads: %d whole, %d EIO, longest %.1f s; renames %d, deletes %d; files lost %d, saved twice %d; files scanned for secrets %zu\n", readOk,
                readEio, longestRead, static_cast<int>(std::count(renamed.begin(), renamed.end(), true)),
                static_cast<int>(std::count(deleted.begin(), deleted.end(), true)), saved.lost, saved.duplicates, scanned);
}

TEST(FaultCampaignTest, FilesAndPlaceholdersSurviveAFifthOfRepliesFailing) {
    if (auto reason = testsupport::fuseUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    campaign::Stage stage;
    if (!stage.server.started()) GTEST_SKIP() << stage.server.skipReason();
    runFaultCampaign(stage, FaultKinds, false);
}

TEST(FaultCampaignTest, FilesAndPlaceholdersSurviveAFifthOfRepliesRefusedByAStrictService) {
    if (auto reason = testsupport::fuseUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    campaign::Stage stage;
    if (!stage.server.started()) GTEST_SKIP() << stage.server.skipReason();
    nlohmann::json kinds = FaultKinds;
    kinds.push_back({{"code", 500}});  // a refusal that does nothing
    kinds.push_back({{"code", 500}});
    runFaultCampaign(stage, kinds, true);
}

}  // namespace
}  // namespace skyfold
