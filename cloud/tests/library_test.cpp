// The library operations against a real skyfold-cloud.
#include "cloud/cloud_item.h"
#include "cloud/hashing.h"
#include "cloud/tests/service_fixture.h"

namespace skyfold {
namespace {

using nlohmann::json;
using testsupport::LogCapture;

std::string topFolderId(CloudApi& api, const std::string& name) {
    const json listing = api.getFileList("0");
    for (const auto& entry : listing.at("list")) {
        const CloudItem item = CloudItem::fromJson(entry);
        if (item.name == name) return item.cloudId;
    }
    return "";
}

json recordOf(testsupport::CloudServer& server, const std::string& cloudId) {
    for (const auto& r : server.records())
        if (r.value("cloudId", "") == cloudId) return r;
    return nullptr;
}

TEST_F(CloudServiceTest, FolderAndFileRecordsAreSavedChangedAndDeleted) {
    auto api = makeApi();
    const std::string shelf = topFolderId(*api, "我的书架");
    ASSERT_FALSE(shelf.empty());
    const std::int64_t now = currentTimeMillis();

    const json folder = api->saveFold({{"name", "新建文件夹"}, {"parentFolderId", shelf}, {"createTime", now},
                                       {"lastModified", now}, {"status", 0}, {"userId", "intruder"}});
    ASSERT_TRUE(folder.is_object());
    const std::string folderId = folder.at("cloudId").get<std::string>();
    EXPECT_EQ(requestsTo("/note/cloudBook/saveFold").back()["params"]["userId"], UserId)
        << "the signed-in user's id replaces the caller's";

    const json stored = server_->createFile(folderId, "notes.pdf", "%PDF-1.4 test");
    const std::string fileId = stored.at("cloudId").get<std::string>();
    const json detail = api->getCloudBookDetail(fileId);
    ASSERT_TRUE(detail.is_object());
    EXPECT_EQ(detail.value("fileUrl", ""), stored.at("fileUrl").get<std::string>());

    // Rename, then delete, as changed records.
    ASSERT_TRUE(api->saveFile({{"cloudId", fileId}, {"parentFolderId", folderId}, {"name", "renamed.pdf"}}).is_object());
    EXPECT_EQ(recordOf(*server_, fileId).value("name", ""), "renamed.pdf");
    const json listing = api->getFileList(folderId);
    ASSERT_EQ(listing.at("list").size(), 1u);
    const CloudItem item = CloudItem::fromJson(listing["list"][0]);
    EXPECT_EQ(item.name, "renamed.pdf");
    EXPECT_EQ(item.fileSize, 13);
    EXPECT_FALSE(item.isFolder());

    ASSERT_TRUE(api->saveFile({{"cloudId", fileId}, {"parentFolderId", folderId}, {"status", 1}}).is_object());
    EXPECT_EQ(recordOf(*server_, fileId).value("status", 0), 1);
    EXPECT_TRUE(api->getFileList(folderId).at("list").empty());
}

TEST_F(CloudServiceTest, RemainingStorage) {
    auto api = makeApi();
    struct Case {
        const char* name;
        json config;  // or null
        json fault;   // or null
        std::int64_t expected;
        bool logsError;
    };
    const std::int64_t fiveGiB = 5LL << 30;
    const Case cases[] = {
        {"the configured quota", {{"quota", 123456789}}, nullptr, 123456789, false},
        {"a figure above 32 bits is read whole", nullptr, {{"code", 200}, {"data", fiveGiB}}, fiveGiB, false},
        {"data null gives -1", nullptr, {{"code", 200}}, -1, false},
        {"data 0 means full", nullptr, {{"code", 200}, {"data", 0}}, 0, false},
        {"service error gives -1", nullptr, {{"code", 500}}, -1, false},
        {"a string keeps the old value", nullptr, {{"code", 200}, {"data", "lots"}}, -1, true},
        {"then a number again", {{"quota", 1024}}, nullptr, 1024, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.config.is_null()) server_->setConfig(c.config);
        if (!c.fault.is_null()) server_->setFaults("/note/storageCapacity/residueUserStorage", json::array({c.fault}));
        const auto mark = LogCapture::size();
        api->residueUserStorage();
        EXPECT_EQ(api->remainingStorage(), c.expected);
        EXPECT_EQ(LogCapture::since(mark).find("获取剩余空间异常: ") != std::string::npos, c.logsError)
            << LogCapture::since(mark);
    }
}

// A test server keeps the secret it was started with even when this process's environment
// holds another one (a developer who exported the demo's secret, a benchmark run).
TEST_F(CloudServiceTest, AServerStartedUnderAnotherSecretAnswersWithItsOwn) {
    const char* previous = std::getenv("SKYFOLD_APP_SECRET");
    const std::string saved = previous ? previous : "";
    ::setenv("SKYFOLD_APP_SECRET", "0123456789abcdef0123456789ab", 1);
    testsupport::CloudServer second;
    if (previous) ::setenv("SKYFOLD_APP_SECRET", saved.c_str(), 1);
    else ::unsetenv("SKYFOLD_APP_SECRET");
    ASSERT_TRUE(second.started()) << second.skipReason();
    LogCapture::addSecret(second.appSecret());
    ASSERT_NE(second.appSecret(), "0123456789abcdef0123456789ab");

    testsupport::Sandbox box;
    second.createUser(box.userInfoFile(), UserId, SignInUrl);
    CloudApiSettings s = settings();
    s.userInfoFile = box.userInfoFile();
    s.appSecret = second.appSecret();
    CloudApi api(s);
    const json listing = api.getFileList("0");
    ASSERT_TRUE(listing.is_object()) << listing.dump();
    EXPECT_EQ(listing.at("list").size(), 2u) << "the two top-level folders";
}

}  // namespace
}  // namespace skyfold
