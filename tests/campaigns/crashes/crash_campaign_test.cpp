// Crash campaign: the real client is killed with SIGKILL at random moments while a stream of
// uploads, edits, renames and deletes goes into its drive, and started again each time.
// After each kill the task file is whole (a number of 522-byte records) and the next start
// loads it without a skipped record, the stale mount the kill left is cleaned at start, and no
// file the mount shows as in sync is other than its cloud record (same id, live, same MD5).
// At the end every file the user put in is in the cloud with its bytes, every delete and every
// rename reached the cloud (no item left under a name it was renamed from), and no credential was left in a file of the sandbox. An
// operation that the kill broke (it failed) is left out of the checks.
//
// An edit here is a file written in two steps (created, then appended to) as editors save.
// SKYFOLD_CAMPAIGN=full runs 30 kills; otherwise 8.
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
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
namespace fs = std::filesystem;

using testsupport::MountCleanup;

std::string stateOf(const path& p) { return testsupport::xattr(p, "user.cloud.state"); }

TEST(CrashCampaignTest, KilledAtRandomMomentsTheClientLosesNothingAndClaimsNoFalseSync) {
    if (auto reason = testsupport::fuseUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    campaign::Stage stage;
    if (!stage.server.started()) GTEST_SKIP() << stage.server.skipReason();
    testsupport::CloudServer& server = stage.server;
    const int Kills = campaign::fullSize() ? 30 : 8;
    const std::string& shelfId = stage.shelfId;
    ASSERT_FALSE(shelfId.empty());

    const hosttest::StartOptions options = stage.clientOptions({"SKYFOLD_LONGEST_RETRY_PAUSE_MS=500"});
    const path& root = stage.root;
    const path& shelf = stage.shelf;
    const path scratch = stage.box.root() / "src";
    fs::create_directories(scratch);
    MountCleanup cleanup{root};

    std::mt19937_64 rng(20261216);
    std::map<std::string, std::string> live;  // name -> content, as the user left it
    std::set<std::string> deleted, renamedAway, uncertain;
    int counter = 0, staleMounts = 0, opsDone = 0, opsBroken = 0, falseSync = 0, inSyncChecked = 0;
    long taskFileBytesMax = 0;
    double settleSeconds = 0;
    auto newContent = [&] { return campaign::contentFor(rng(), 1 + rng() % 40000); };
    auto pickLive = [&]() -> std::string {
        if (live.empty()) return {};
        auto it = live.begin();
        std::advance(it, static_cast<long>(rng() % live.size()));
        return it->first;
    };

    for (int round = 0; round <= Kills; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            const long taskBytes = fs::exists(stage.taskFile) ? static_cast<long>(fs::file_size(stage.taskFile)) : 0;
            taskFileBytesMax = std::max(taskFileBytesMax, taskBytes);
            EXPECT_EQ(taskBytes % 522, 0) << "the kill left a task file cut inside a record";
            if (campaign::mounted(root)) ++staleMounts;
        }
        hosttest::Child client(stage.box, {}, options);
        ASSERT_TRUE(stage.serving()) << "the client did not serve its mount again after a kill\n"
            << client.output();

        // No file shown in sync differs from the cloud. The records are read after the files:
        // the restarted client may be saving some of them meanwhile.
        struct Shown {
            std::string name, state, id, md5;
        };
        std::vector<Shown> shown;
        for (const auto& entry : fs::directory_iterator(shelf)) {
            Shown s{entry.path().filename().string(), stateOf(entry.path()), campaign::cloudIdOf(entry.path()), ""};
            if (s.state.rfind("placeholder in-sync ", 0) != 0) continue;
            s.md5 = md5Hex(campaign::readText(entry.path()));
            shown.push_back(std::move(s));
        }
        const nlohmann::json records = server.records();
        for (const Shown& s : shown) {
            ++inSyncChecked;
            const auto record = campaign::recordById(records, s.id);
            const bool ok = !s.id.empty() && record && record->value("status", 1) == 0 &&
                            record->value("name", "") == s.name && record->value("fileMd5", "") == s.md5;
            if (!ok) {
                ++falseSync;
                ADD_FAILURE() << s.name << " (id \"" << s.id << "\", " << s.state << ") is shown in sync but the cloud holds "
                              << (record ? record->dump() : std::string("no record"));
            }
        }
        if (round == Kills) {
            // The last start: let everything settle, then stop cleanly.
            const auto settleStart = std::chrono::steady_clock::now();
            const bool settled = testsupport::eventually(
                [&] {
                    const nlohmann::json now = server.records();
                    for (const auto& [name, content] : live) {
                        const auto saved = campaign::liveChildren(now, shelfId, name);
                        if (saved.empty() || saved[0].value("fileMd5", "") != md5Hex(content)) return false;
                    }
                    // Deletes and renames still queued at the stop would be carried out by the
                    // next start: the settled state has them done.
                    for (const auto& name : deleted)
                        if (!campaign::liveChildren(now, shelfId, name).empty()) return false;
                    for (const auto& name : renamedAway)
                        if (!campaign::liveChildren(now, shelfId, name).empty()) return false;
                    return true;
                },
                campaign::fullSize() ? 600s : 180s);
            settleSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - settleStart).count();
            EXPECT_TRUE(settled) << client.output().substr(0, 20000);
            EXPECT_EQ(hosttest::runToExit(stage.box, {"-stop"}), 0);
            EXPECT_TRUE(client.waitExit(30s).has_value());
            break;
        }

        // Operations until the kill, which comes 0.2 to 4 s after the mount serves.
        std::atomic<bool> killed{false};
        const auto killAfter = std::chrono::milliseconds(200 + rng() % 3800);
        std::thread killer([&] {
            std::this_thread::sleep_for(killAfter);
            client.signal(SIGKILL);
            killed = true;
        });
        // At most 60 operations a round, so that the work does not grow with the machine's speed.
        for (int roundOps = 0; !killed; ++roundOps) {
            if (roundOps >= 60) {
                std::this_thread::sleep_for(20ms);
                continue;
            }
            const int op = static_cast<int>(rng() % 10);
            const std::string victim = pickLive();
            if (op < 4 || victim.empty()) {  // upload a new file
                const std::string name = "f" + std::to_string(++counter) + ".txt";
                const std::string content = newContent();
                std::ofstream(scratch / name, std::ios::binary) << content;
                if (testsupport::run({"cp", (scratch / name).string(), shelf.string()}).exitCode == 0) {
                    live[name] = content;
                } else {
                    uncertain.insert(name);
                }
            } else if (op < 6) {  // a file saved in two writes
                const std::string name = "e" + std::to_string(++counter) + ".txt";
                const std::string first = newContent(), second = newContent();
                std::ofstream(scratch / "first", std::ios::binary) << first;
                std::ofstream(scratch / "second", std::ios::binary) << second;
                const path target = shelf / name;
                const bool ok = testsupport::run({"sh", "-c", "cat \"$1\" > \"$3\" && cat \"$2\" >> \"$3\"", "sh",
                                                  (scratch / "first").string(), (scratch / "second").string(),
                                                  target.string()})
                                    .exitCode == 0;
                if (ok) {
                    live[name] = first + second;
                } else {
                    uncertain.insert(name);
                }
            } else if (op < 8) {  // rename
                const std::string name = "r" + std::to_string(++counter) + ".txt";
                if (testsupport::run({"mv", (shelf / victim).string(), (shelf / name).string()}).exitCode == 0) {
                    live[name] = live[victim];
                    renamedAway.insert(victim);
                } else {
                    uncertain.insert(name);
                    uncertain.insert(victim);
                }
                live.erase(victim);
            } else {  // delete
                if (testsupport::run({"rm", (shelf / victim).string()}).exitCode == 0) {
                    deleted.insert(victim);
                } else {
                    uncertain.insert(victim);
                }
                live.erase(victim);
            }
            ++opsDone;
        }
        killer.join();
        client.waitExit(20s);
        // The operation the kill broke, and any that ran into the dead mount, failed: they
        // were counted as done above; take them back.
        for (const auto& name : uncertain) live.erase(name), deleted.erase(name), renamedAway.erase(name);
        opsBroken = static_cast<int>(uncertain.size());
    }

    const std::string log = campaign::readText(stage.logFile);
    EXPECT_EQ(log.find("任务文件记录无效"), std::string::npos) << "a start skipped a task record";
    EXPECT_EQ(falseSync, 0);
    EXPECT_FALSE(campaign::mounted(root));
    // A kill between a save and the identity it gives the file can make the next start save
    // the file again: a second record of the same bytes, counted, never other bytes.
    campaign::SavedTally saved;
    const nlohmann::json records = server.records();
    for (const auto& [name, content] : live) campaign::expectSaved(server, records, shelfId, name, content, saved);
    EXPECT_EQ(saved.lost, 0);
    // Every delete that went through locally reaches the cloud, a kill at any moment included.
    int deletesMissing = 0;
    for (const auto& name : deleted) {
        const auto left = campaign::liveChildren(records, shelfId, name);
        if (left.empty()) continue;
        ++deletesMissing;
        ADD_FAILURE() << name << " was deleted but is still in the cloud: " << left[0].dump() << "\n"
                      << campaign::linesNaming(log, {"/" + name, left[0].value("cloudId", name)});
    }
    // Every rename that went through locally reaches the cloud: no item is left under the
    // name it was renamed from (names are never used twice).
    int renamesMissing = 0;
    for (const auto& name : renamedAway) {
        if (campaign::liveChildren(records, shelfId, name).empty()) continue;
        ++renamesMissing;
        ADD_FAILURE() << name << " was renamed but the cloud still holds it under that name; the client's log of it:\n"
                      << campaign::linesNaming(log, {"/" + name});
    }
    const std::size_t scanned = stage.expectNoSecretsLeft();
    EXPECT_GE(scanned, 3u);
    std::printf("[ campaign ] kills %d, operations %d (%d broken by a kill), files kept %zu, deletes %zu "
                "(%d not in the cloud), renames %zu (%d not in the cloud), settled %.1f s after the last start\n",
                Kills, opsDone, opsBroken, live.size(), deleted.size(), deletesMissing, renamedAway.size(),
                renamesMissing, settleSeconds);
    // How often a kill fell inside the windows the intents cover: what the starts settled.
    auto count = [&log](const std::string& line) {
        int n = 0;
        for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    };
    std::printf("[ campaign ] settled at a start: deletes sent %d, renames sent %d, moves kept from a delete %d\n",
                count("上次运行已在本地删除，补发云端删除"), count("上次运行已在本地重命名，补发云端重命名"),
                count("，不删除: "));
    std::printf("[ campaign ] stale mounts found at start %d, in-sync files checked %d, false in-sync %d, "
                "largest task file %ld bytes, files lost %d, saved twice %d, files scanned for secrets %zu\n",
                staleMounts, inSyncChecked, falseSync, taskFileBytesMax, saved.lost, saved.duplicates, scanned);
}

}  // namespace
}  // namespace skyfold
