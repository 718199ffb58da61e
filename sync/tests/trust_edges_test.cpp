// Edges where what the user does meets a save on its way or another device's work, through the
// real cloud-files filter mounted on the sync root, the provider's callbacks, the engine and
// skyfold-cloud (its upload delay, its faults and its another-device API):
//  - a file renamed, moved or deleted while its creating save waits, runs or has not started
//    ends as one cloud item under its final name with its final bytes (or none), saved once;
//  - two cloud items of one name in one folder are both shown, the later one under a
//    conflict-copy name every device picks alike; this client renames only its own item;
//  - a local edit whose save meets a version another device saved meanwhile leaves a
//    conflict copy instead of replacing that version.
// What a user does runs in other processes (sh, mv, rm, ls): requests of this process raise
// no callbacks.
#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/hashing.h"
#include "platform/text.h"
#include "provider/tests/provider_fixture.h"
#include "sync/tests/mounted_engine_fixture.h"
#include "sync/tests/shelf_edits_fixture.h"
#include "tests/support/log_capture.h"

namespace skyfold {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using providertest::eventually;
using providertest::run;
using testsupport::LogCapture;

class TrustEdgesTest : public synctest::ShelfEditsTest {
protected:
    bool requested(const std::string& servicePath) {
        for (const auto& r : harness_->server().requests())
            if (r.value("path", "") == servicePath) return true;
        return false;
    }
    // Every record of the service named `name`, deleted ones too.
    std::vector<json> everRecorded(const std::string& name) {
        std::vector<json> found;
        for (const auto& r : harness_->server().records())
            if (r.value("name", "") == name) found.push_back(r);
        return found;
    }
    // The conflict-copy name that an item made at `createdMs` is shown under beside `stem`.
    static std::string apartName(const std::string& stem, const std::string& extension, std::int64_t createdMs) {
        const std::time_t when = static_cast<std::time_t>(createdMs / 1000);
        std::tm utc{};
        ::gmtime_r(&when, &utc);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M%S", &utc);
        return stem + " (冲突副本 " + stamp + ")" + extension;
    }

};

// How the creating save stands when the user acts.
enum class Held { NotStarted, WaitingForService, ServiceDown, Running };
enum class Act { Rename, MoveIntoFolder, Delete };

TEST_F(TrustEdgesTest, AFileMovedOrDeletedWhileItsSaveIsOnItsWayEndsAsOneItemWithItsFinalNameAndBytes) {
    const std::string subId = harness_->server().createFolder(shelfId_, "sub");
    ASSERT_TRUE(afterRefresh(shelf(), [&] { return listed(shelf(), "sub"); }));
    const char* const heldNames[] = {"not started", "waiting for the service", "service down", "upload running"};
    const char* const actNames[] = {"rename", "move into a folder", "delete"};
    int n = 0;
    for (Held held : {Held::NotStarted, Held::WaitingForService, Held::ServiceDown, Held::Running}) {
        for (Act act : {Act::Rename, Act::MoveIntoFolder, Act::Delete}) {
            ++n;
            SCOPED_TRACE(std::string(heldNames[static_cast<int>(held)]) + ", " + actNames[static_cast<int>(act)]);
            const std::string first = "Untitled-" + std::to_string(n) + ".txt";
            const std::string last = "final-" + std::to_string(n) + ".txt";
            const fs::path from = shelf() / first;
            const fs::path to = act == Act::MoveIntoFolder ? shelf() / "sub" / last : shelf() / last;
            const std::string bytes = "final bytes of case " + std::to_string(n);
            harness_->server().clearRequests();
            std::string command = act == Act::Delete ? "printf 'draft' > \"$1\" && rm \"$1\""
                                                     : "printf 'draft' > \"$1\" && mv \"$1\" \"$2\"";
            if (held == Held::NotStarted) {
                // Saved under a first name and renamed at once, as editors do.
                ASSERT_EQ(run({"sh", "-c", command, "sh", from.string(), to.string()}).exitCode, 0);
            } else {
                if (held == Held::Running) {
                    harness_->server().setFaults("/object/", json::array({{{"delay_ms", 2500}}}));
                } else {
                    harness_->server().setFaults("/common/common/getUploadUrl", busyReplies(1000));
                }
                write(from, "draft");
                ASSERT_TRUE(eventually([&] { return requested("/common/common/getUploadUrl"); }, 20s));
                ASSERT_NE(state(from).find("placeholder"), std::string::npos) << state(from);
                if (held == Held::Running) std::this_thread::sleep_for(300ms);  // inside the upload
                if (held == Held::ServiceDown) harness_->server().stop();
                const auto r = act == Act::Delete ? run({"rm", from.string()}) : run({"mv", from.string(), to.string()});
                ASSERT_EQ(r.exitCode, 0) << r.err;
                if (held == Held::ServiceDown) harness_->server().start();
                if (held == Held::WaitingForService) harness_->server().clearFaults();
            }
            if (act != Act::Delete) write(to, bytes);
            ASSERT_TRUE(eventually([&] { return harness_->tasks().isIdle(); }, 40s));
            EXPECT_TRUE(everRecorded(first).empty()) << "never saved under its first name";
            if (act == Act::Delete) {
                EXPECT_TRUE(live(last).empty());
                continue;
            }
            ASSERT_TRUE(eventually([&] {
                const auto found = live(last);
                return found.size() == 1 && found[0].value("fileMd5", "") == md5Hex(bytes);
            }, 30s)) << harness_->server().records().dump();
            const json record = liveRecord(last);
            EXPECT_EQ(everRecorded(last).size(), 1u) << "one item, saved once";
            EXPECT_EQ(record.value("parentFolderId", ""), act == Act::MoveIntoFolder ? subId : shelfId_);
            EXPECT_EQ(harness_->server().object(record.value("fileUrl", "")), bytes);
            EXPECT_EQ(providertest::xattr(to, "user.cloud.id"), record.value("cloudId", ""));
            EXPECT_TRUE(eventually([&] { return state(to) == "placeholder in-sync hydrated"; })) << state(to);
            EXPECT_EQ(cat(to), bytes);
        }
    }
}

TEST_F(TrustEdgesTest, TwoItemsOfOneNameAreBothShownAndOnlyThisClientsOwnIsRenamed) {
    ASSERT_TRUE(afterRefresh(shelf(), [&] { return true; }));
    struct Case {
        const char* how;
        std::string name;
        bool otherDeviceFirst;  // the other device's item is the older one
        bool serviceAway;       // this client's save waits for the service meanwhile
    };
    const Case cases[] = {
        {"another device made it before this drive listed it", "first", true, false},
        {"another device made it while this save waited for the service", "waited", true, true},
        {"another device made it after this client's save", "later", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        const std::string name = c.name + ".txt";
        std::string otherId;
        if (c.otherDeviceFirst) otherId = harness_->server().createFile(shelfId_, name, "other device")["cloudId"];
        if (c.serviceAway) harness_->server().setFaults("/common/common/getUploadUrl", busyReplies(1000));
        // No listing of the shelf in between: this drive does not know the other item.
        write(shelf() / name, "this device");
        if (c.serviceAway) {
            ASSERT_TRUE(eventually([&] { return requested("/common/common/getUploadUrl"); }, 20s));
            harness_->server().clearFaults();
        }
        std::string ownId;
        ASSERT_TRUE(eventually([&] {
            for (const auto& r : live(name))
                if (r.value("fileMd5", "") == md5Hex("this device")) ownId = r.value("cloudId", "");
            return !ownId.empty();
        }, 30s));
        std::this_thread::sleep_for(10ms);
        if (!c.otherDeviceFirst) otherId = harness_->server().createFile(shelfId_, name, "other device")["cloudId"];
        const json other = harness_->record(otherId);
        const json own = harness_->record(ownId);
        // The older item keeps the name; the other is shown by its creation time in UTC.
        const json& later = c.otherDeviceFirst ? own : other;
        const std::string apart = apartName(c.name, ".txt", later.value("createTime", std::int64_t{0}));
        ASSERT_TRUE(afterRefresh(shelf(), [&] { return listed(shelf(), name) && listed(shelf(), apart); })) << ls(shelf());
        EXPECT_EQ(cat(shelf() / name), c.otherDeviceFirst ? "other device" : "this device");
        EXPECT_EQ(cat(shelf() / apart), c.otherDeviceFirst ? "this device" : "other device");
        EXPECT_EQ(providertest::xattr(shelf() / apart, "user.cloud.id"), c.otherDeviceFirst ? ownId : otherId);
        if (c.otherDeviceFirst) {
            // This client's own item takes the shown name in the cloud too.
            EXPECT_TRUE(eventually([&] { return harness_->record(ownId).value("name", "") == apart; }, 20s));
        }
        EXPECT_TRUE(eventually([&] { return harness_->tasks().isIdle(); }, 20s));
        // The other device's item is never changed.
        const json otherNow = harness_->record(otherId);
        EXPECT_EQ(otherNow.value("name", ""), name);
        EXPECT_EQ(otherNow.value("status", -1), 0);
        EXPECT_EQ(otherNow.value("lastModified", std::int64_t{0}), other.value("lastModified", std::int64_t{-1}));
        EXPECT_EQ(otherNow.value("fileMd5", ""), md5Hex("other device"));
        // Listings after it keep showing both, under the same names.
        harness_->server().createFile(shelfId_, c.name + "-marker.txt", "m");
        ASSERT_TRUE(afterRefresh(shelf(), [&] { return listed(shelf(), c.name + "-marker.txt"); }));
        EXPECT_TRUE(listed(shelf(), name));
        EXPECT_TRUE(listed(shelf(), apart));
        EXPECT_EQ(live(name).size() + live(apart).size(), 2u);
    }
}

TEST_F(TrustEdgesTest, ALocalEditMeetingAVersionSavedMeanwhileElsewhereLeavesAConflictCopy) {
    struct Case {
        const char* how;
        std::string name;
        bool duringUpload;  // else right after this client's save, before its check
    };
    const Case cases[] = {
        {"saved elsewhere while the local edit was uploaded", "during", true},
        {"saved elsewhere right after the local edit's save", "after", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        const std::string name = c.name + ".txt";
        const std::string id = harness_->server().createFile(shelfId_, name, "base version")["cloudId"];
        ASSERT_TRUE(afterRefresh(shelf(), [&] { return listed(shelf(), name); }));
        ASSERT_EQ(cat(shelf() / name), "base version");
        harness_->server().clearRequests();
        if (c.duringUpload) {
            harness_->server().setFaults("/object/", json::array({{{"delay_ms", 2500}}}));
        } else {
            // The check after the save is held back while the other device saves.
            harness_->server().setFaults("/note/cloudBook/getCloudBookDetail",
                                         json::array({{{"delay_ms", 0}}, {{"delay_ms", 0}}, {{"delay_ms", 3000}}}));
        }
        write(shelf() / name, "local edit");
        if (c.duringUpload) {
            ASSERT_TRUE(eventually([&] { return requested("/common/common/getUploadUrl"); }, 20s));
            std::this_thread::sleep_for(300ms);
        } else {
            ASSERT_TRUE(eventually([&] { return harness_->record(id).value("fileMd5", "") == md5Hex("local edit"); }, 20s));
        }
        harness_->server().replaceContent(id, "other device's edit");
        // Not listed meanwhile: the save's own checks see the other version.
        ASSERT_TRUE(eventually([&] { return harness_->tasks().isIdle(); }, 30s));
        EXPECT_EQ(harness_->record(id).value("fileMd5", ""), md5Hex("other device's edit"));

        std::vector<std::string> copies;
        ASSERT_TRUE(afterRefresh(shelf(), [&] {
            copies = conflictCopies(c.name, ".txt");
            return copies.size() == 1;
        })) << ls(shelf());
        EXPECT_TRUE(eventually([&] { return cat(shelf() / name) == "other device's edit"; }, 20s));
        EXPECT_EQ(cat(shelf() / copies[0]), "local edit");
        ASSERT_TRUE(eventually([&] { return live(copies[0]).size() == 1 && harness_->tasks().isIdle(); }, 30s));
        EXPECT_EQ(live(copies[0])[0].value("fileMd5", ""), md5Hex("local edit"));
        EXPECT_EQ(harness_->record(id).value("fileMd5", ""), md5Hex("other device's edit")) << "never replaced";
        EXPECT_EQ(providertest::xattr(shelf() / name, "user.cloud.id"), id);
    }
}

}  // namespace
}  // namespace skyfold
