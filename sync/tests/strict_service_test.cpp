// The drive against a service that answers as strictly as one written by others may: a
// replayed nonce or an old timestamp refused as {"code":500,...}, a saved record with a member
// its kind does not list refused, plain refusals that do nothing. Each case runs with those
// answers on and off, through the real cloud-files filter mounted on the sync root, the
// provider's callbacks, the engine and skyfold-cloud.
#include <sys/stat.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "cloud/hashing.h"
#include "provider/tests/provider_fixture.h"
#include "sync/tests/mounted_engine_fixture.h"
#include "tests/support/log_capture.h"

namespace skyfold {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using providertest::eventually;
using providertest::run;
using testsupport::LogCapture;

class StrictServiceTest : public synctest::MountedEngineTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        LogCapture::install();
        MountedEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        shelfId_ = harness_->topFolderId("我的书架");
        if (GetParam()) harness_->server().setConfig({{"replay_code", 500}, {"strict_shapes", 1}});
    }
    void TearDown() override {
        MountedEngineTest::TearDown();
        if (HasFailure()) std::cerr << LogCapture::all();
    }

    // A file made in the cloud and listed into the shelf.
    std::string cloudFile(const std::string& name, const std::string& content) {
        const std::string id = harness_->server().createFile(shelfId_, name, content)["cloudId"];
        EXPECT_TRUE(eventually([&] { return listed(shelf(), name); }, 30s)) << name;
        return id;
    }
    // A file written outside the drive and copied into the shelf.
    fs::path copyIn(const std::string& name, const std::string& content) {
        const fs::path source = harness_->sandbox().root() / "src" / name;
        fs::create_directories(source.parent_path());
        std::ofstream(source, std::ios::binary) << content;
        EXPECT_EQ(run({"cp", source.string(), shelf().string()}).exitCode, 0);
        return shelf() / name;
    }
    // Every saved copy of `name` in the shelf holds `content`, and there is exactly one.
    bool savedOnce(const std::string& name, const std::string& content) {
        const auto found = live(name);
        return found.size() == 1 && found[0].value("fileMd5", "") == md5Hex(content) &&
               found[0].value("parentFolderId", "") == shelfId_;
    }
    // Every attempt went out signed anew: no nonce reached the service twice.
    void expectNoNonceSentTwice() {
        std::multiset<std::string> nonces;
        for (const auto& r : harness_->server().requests()) {
            const std::string nonce = r["params"].value("nonce", "");
            if (!nonce.empty()) nonces.insert(nonce);
        }
        for (const std::string& nonce : nonces) EXPECT_EQ(nonces.count(nonce), 1u) << "nonce sent twice: " << nonce;
    }

    std::string shelfId_;
};

// One save refused once by the service wedges nothing: later copies and a delete go on, the
// refused save is tried again on its own and everything reaches the cloud once.
TEST_P(StrictServiceTest, ARefusedSaveHoldsUpNothingElse) {
    const std::string goneId = cloudFile("to delete.txt", "delete me");
    harness_->server().setFaults("/note/cloudBook/saveFile",
                                 nlohmann::json::array({{{"code", 500}, {"msg", "could not save"}}}));
    const fs::path first = copyIn("first.txt", "refused once");
    // The copies after it are made once the service has refused its save.
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : harness_->server().requests())
            if (r.value("path", "") == "/note/cloudBook/saveFile" && r["params"].value("name", "") == "first.txt" &&
                r.value("code", 0) == 500)
                return true;
        return false;
    }, 30s));
    std::vector<std::string> later;
    for (int i = 0; i < 5; ++i) {
        later.push_back("later-" + std::to_string(i) + ".txt");
        copyIn(later.back(), "copied later " + std::to_string(i));
    }
    ASSERT_EQ(run({"rm", (shelf() / "to delete.txt").string()}).exitCode, 0);

    EXPECT_TRUE(eventually([&] {
        for (int i = 0; i < 5; ++i)
            if (!savedOnce(later[i], "copied later " + std::to_string(i))) return false;
        return harness_->record(goneId).value("status", 0) == 1 && savedOnce("first.txt", "refused once");
    }, 60s));
    EXPECT_TRUE(eventually([&] { return state(first) == "placeholder in-sync hydrated"; })) << state(first);
    EXPECT_TRUE(eventually([&] { return harness_->tasks().isIdle(); }));
    expectNoNonceSentTwice();
}

// A creating save the service carries out whose reply is lost: its next try finds the item by
// its object name in the listing and takes it; nothing is saved twice.
TEST_P(StrictServiceTest, ASaveCarriedOutWhoseReplyIsLostIsSavedOnce) {
    harness_->server().setFaults("/note/cloudBook/saveFile", nlohmann::json::array({{{"truncate_at", 5}}}));
    const fs::path file = copyIn("reply lost.txt", "saved, reply lost");
    ASSERT_TRUE(eventually([&] { return state(file) == "placeholder in-sync hydrated"; }, 60s)) << state(file);
    EXPECT_TRUE(savedOnce("reply lost.txt", "saved, reply lost"));
    EXPECT_EQ(providertest::xattr(file, "user.cloud.id"), liveRecord("reply lost.txt").value("cloudId", ""));
    // Later checks of the folder find no second record to remove, and the file keeps its item.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(savedOnce("reply lost.txt", "saved, reply lost"));
    expectNoNonceSentTwice();
}

// A rename sends the item's id, folder and name and nothing else; the new time the service
// gives the renamed item is no new version: the local copy stays, and a later edit is saved
// over the same item without a conflict copy.
TEST_P(StrictServiceTest, ARenameSendsOnlyItsMembersAndMakesNoNewVersion) {
    const std::string id = cloudFile("before.txt", "content that stays");
    const fs::path before = shelf() / "before.txt";
    ASSERT_EQ(run({"cat", before.string()}).out, "content that stays");
    const std::int64_t timeBefore = harness_->record(id).value("lastModified", std::int64_t{0});
    std::this_thread::sleep_for(20ms);  // the service's clock moves on before the rename
    const fs::path after = shelf() / "after.txt";
    ASSERT_EQ(run({"mv", before.string(), after.string()}).exitCode, 0);
    ASSERT_TRUE(eventually([&] { return harness_->record(id).value("name", "") == "after.txt"; }, 30s));

    std::vector<nlohmann::json> renames;
    for (const auto& r : harness_->server().requests())
        if (r.value("path", "") == "/note/cloudBook/saveFile" && r["params"].value("cloudId", "") == id) renames.push_back(r);
    ASSERT_EQ(renames.size(), 1u);
    std::set<std::string> members;
    for (const auto& [key, value] : renames[0]["params"].items()) members.insert(key);
    EXPECT_EQ(members, (std::set<std::string>{"appKey", "istv", "nonce", "sign", "timestamp", "userId", "cloudId",
                                              "parentFolderId", "name"}));

    // Listings after the rename: the drive keeps its copy, in sync, with the cloud's new time.
    const std::int64_t timeAfter = harness_->record(id).value("lastModified", std::int64_t{0});
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(1100ms);  // past the refresh interval: the listing asks the cloud
        ls(shelf());
    }
    EXPECT_EQ(state(after), "placeholder in-sync hydrated");
    EXPECT_TRUE(conflictCopies("after", ".txt").empty());
    EXPECT_EQ(LogCapture::all().find("云端已更新: " + after.string()), std::string::npos)
        << "the rename was taken for a new version";
    if (timeAfter != timeBefore) {
        EXPECT_TRUE(eventually([&] {
            struct stat st {};
            return ::stat(after.c_str(), &st) == 0 &&
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000 == timeAfter;
        })) << "the drive keeps the time the cloud holds";
    }

    // Renamed again, then edited before any listing: the edit is a new version of the item.
    const fs::path again = shelf() / "again.txt";
    ASSERT_EQ(run({"mv", after.string(), again.string()}).exitCode, 0);
    ASSERT_TRUE(eventually([&] { return harness_->record(id).value("name", "") == "again.txt"; }, 30s));
    ASSERT_EQ(run({"sh", "-c", "printf 'edited after the rename' > \"$1\"", "sh", again.string()}).exitCode, 0);
    EXPECT_TRUE(eventually([&] { return harness_->record(id).value("fileMd5", "") == md5Hex("edited after the rename"); },
                           30s));
    EXPECT_TRUE(conflictCopies("again", ".txt").empty());
    EXPECT_EQ(live("again.txt").size(), 1u);
    expectNoNonceSentTwice();
}

INSTANTIATE_TEST_SUITE_P(Answers, StrictServiceTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Strict" : "Lenient"; });

}  // namespace
}  // namespace skyfold
