// Changes made through the test API as another device would make them: what the signed
// listing and details show afterwards, and what is refused.
#include "service_client.h"

namespace skyfold::emulator::testing {
namespace {

using nlohmann::json;

// Each test starts with a folder Novels and a file story.txt holding "once upon" directly under
// the 我的书架 top folder, created through the test API; signed calls act as user u100.
class DeviceChangesTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        shelf_ = topFolder("我的书架");
        folder_ = admin("POST", "/_test/folders", json{{"parentFolderId", shelf_}, {"name", "Novels"}}.dump())["cloudId"];
        file_ = admin("POST", "/_test/files?parentFolderId=" + shelf_ + "&name=story.txt", "once upon")["cloudId"];
    }
    json list(const std::string& folder) {
        // Returns data.list even when the code is not 200, after recording the failure.
        const json reply = call("/note/cloudBook/getFileList", {{"userId", "u100"}, {"parentFolderId", folder}});
        EXPECT_EQ(reply["code"], 200) << reply.dump();
        return reply["data"]["list"];
    }
    // The listing entry of `id` in `folder`, or null.
    json entry(const std::string& folder, const std::string& id) {
        // A linear scan over the listing; a null json tells the caller the item is absent.
        for (const auto& item : list(folder))
            if (item["cloudId"] == id) return item;
        return nullptr;
    }
    json detail(const std::string& id) {
        // Returns the whole reply, so callers can check code (404 after a delete) as well as data.
        return call("/note/cloudBook/getCloudBookDetail", {{"userId", "u100"}, {"cloudId", id}});
    }

    std::string shelf_, folder_, file_;
};

TEST_F(DeviceChangesTest, RenameMoveReplaceAndDeleteShowInListingsAndDetails) {
    // createTime is taken before any change, to show later that replacing the content keeps it.
    const std::int64_t created = entry(shelf_, file_)["createTime"];

    // A given lastModified must show up unchanged in the listing.
    json changed = admin("POST", "/_test/rename",
                         json{{"cloudId", file_}, {"name", "tale.txt"}, {"lastModified", 1700000001000}}.dump());
    EXPECT_EQ(changed["name"], "tale.txt");
    json listed = entry(shelf_, file_);
    ASSERT_FALSE(listed.is_null());
    EXPECT_EQ(listed["name"], "tale.txt");
    EXPECT_EQ(listed["lastModified"], 1700000001000);

    admin("POST", "/_test/move",
          json{{"cloudId", file_}, {"parentFolderId", folder_}, {"lastModified", 1700000002000}}.dump());
    EXPECT_TRUE(entry(shelf_, file_).is_null()) << "gone from the old folder";
    listed = entry(folder_, file_);
    ASSERT_FALSE(listed.is_null());
    EXPECT_EQ(listed["name"], "tale.txt");
    EXPECT_EQ(listed["parentFolderId"], folder_);
    EXPECT_EQ(listed["lastModified"], 1700000002000);

    const std::string content = "a second, longer version";
    // replace takes the raw bytes as the body, with the id and time in the query string.
    changed = admin("POST", "/_test/replace?cloudId=" + file_ + "&lastModified=1700000003000", content);
    EXPECT_EQ(changed["cloudId"], file_);
    listed = entry(folder_, file_);
    ASSERT_FALSE(listed.is_null());
    EXPECT_EQ(listed["fileSize"], content.size());
    EXPECT_EQ(listed["lastModified"], 1700000003000);
    EXPECT_EQ(listed["createTime"], created) << "a new version is not a new item";
    const json record = detail(file_)["data"];
    EXPECT_EQ(record["fileMd5"], md5LowerHex(content));
    EXPECT_EQ(record["fileSize"], content.size());
    // The object store holds the new bytes under the record's fileUrl.
    EXPECT_EQ(adminRaw("GET", "/_test/objects/" + record["fileUrl"].get<std::string>()).body, content);
    // The download URL is built from the record's fileUrlDir and fileUrl; url in the reply is an
    // array, and its first element is fetched.
    const json url = call("/common/common/getDownloadUrl", {{"userId", "u100"},
                                                            {"dir", record["fileUrlDir"]},
                                                            {"objectName", record["fileUrl"]},
                                                            {"expiration", "60"},
                                                            {"increment", "0"}});
    EXPECT_EQ(httpCall("GET", url["data"]["url"][0].get<std::string>()).body, content)
        << "a client downloads the new version";

    // Without a time the change is stamped now.
    const std::int64_t before = clockMs();
    changed = admin("POST", "/_test/delete", json{{"cloudId", folder_}}.dump());
    // status 1 marks the item as deleted.
    EXPECT_EQ(changed["status"], 1);
    EXPECT_GE(changed["lastModified"].get<std::int64_t>(), before);
    EXPECT_LE(changed["lastModified"].get<std::int64_t>(), clockMs());
    EXPECT_TRUE(entry(shelf_, folder_).is_null());
    // Deleting the folder also removes the file inside it.
    EXPECT_EQ(detail(file_)["code"], 404) << "the file went with its folder";
    EXPECT_EQ(call("/note/cloudBook/getFileList", {{"userId", "u100"}, {"parentFolderId", folder_}})["code"], 404);
}

TEST_F(DeviceChangesTest, RefusedChangesLeaveTheRecordsAsTheyWere) {
    // inner sits inside folder_, for the move-below-itself case; gone is a deleted file; other is
    // user u200, made directly through the store, with its own 我的书架; unknown is an id no record
    // has.
    const std::string inner =
        admin("POST", "/_test/folders", json{{"parentFolderId", folder_}, {"name", "inner"}}.dump())["cloudId"];
    const std::string gone = admin("POST", "/_test/files?parentFolderId=" + shelf_ + "&name=gone.txt", "x")["cloudId"];
    admin("POST", "/_test/delete", json{{"cloudId", gone}}.dump());
    const std::string other = server_->store().createUser("u200", kDefaultQuotaBytes, nowMs()).userId;
    const std::string foreignFolder = server_->store().findChildByName(other, "0", "我的书架")->cloudId;
    const std::string unknown = "ffffffffffffffffffffffff";
    // This snapshot is compared at the end, so any refused request that still changed a record
    // fails the test.
    const json before = admin("GET", "/_test/records");

    struct Case {
        const char* label;
        const char* path;
        json body;
    };
    // Each request must get 400. They cover missing or mistyped fields, forbidden targets
    // (top-level folders, cycles, a file as parent, another user's or an unknown folder) and a
    // lastModified that is negative, text or fractional.
    const Case cases[] = {
        {"rename of an unknown item", "/_test/rename", {{"cloudId", unknown}, {"name", "x"}}},
        {"rename of a deleted item", "/_test/rename", {{"cloudId", gone}, {"name", "x"}}},
        {"rename to a name with a slash", "/_test/rename", {{"cloudId", file_}, {"name", "a/b"}}},
        {"rename to an empty name", "/_test/rename", {{"cloudId", file_}, {"name", ""}}},
        {"rename without a name", "/_test/rename", {{"cloudId", file_}}},
        {"rename of a top-level folder", "/_test/rename", {{"cloudId", shelf_}, {"name", "shelf"}}},
        {"move of a top-level folder", "/_test/move", {{"cloudId", shelf_}, {"parentFolderId", folder_}}},
        {"move into a file", "/_test/move", {{"cloudId", folder_}, {"parentFolderId", file_}}},
        {"move into itself", "/_test/move", {{"cloudId", folder_}, {"parentFolderId", folder_}}},
        {"move below itself", "/_test/move", {{"cloudId", folder_}, {"parentFolderId", inner}}},
        {"move into another user's folder", "/_test/move", {{"cloudId", file_}, {"parentFolderId", foreignFolder}}},
        {"move into an unknown folder", "/_test/move", {{"cloudId", file_}, {"parentFolderId", unknown}}},
        {"delete of a top-level folder", "/_test/delete", {{"cloudId", shelf_}}},
        {"delete of a deleted item", "/_test/delete", {{"cloudId", gone}}},
        {"delete without an id", "/_test/delete", json::object()},
        {"id that is not a string", "/_test/delete", {{"cloudId", 7}}},
        {"negative time", "/_test/rename", {{"cloudId", file_}, {"name", "x"}, {"lastModified", -1}}},
        {"time as text", "/_test/delete", {{"cloudId", file_}, {"lastModified", "1700000000000"}}},
        {"fractional time", "/_test/delete", {{"cloudId", file_}, {"lastModified", 1.5}}},
    };
    for (const auto& c : cases) {
        const HttpReply reply = adminRaw("POST", c.path, c.body.dump());
        EXPECT_EQ(reply.status, 400) << c.label << ": " << reply.body;
    }
    // replace takes its id and time from the query string, so these cases differ only in the path;
    // each sends the same body.
    const std::pair<const char*, std::string> replacements[] = {
        {"replace a folder's content", "/_test/replace?cloudId=" + folder_},
        {"replace an unknown item", "/_test/replace?cloudId=" + unknown},
        {"replace a deleted item", "/_test/replace?cloudId=" + gone},
        {"replace without an id", "/_test/replace"},
        {"replace with a time that is not a number", "/_test/replace?cloudId=" + file_ + "&lastModified=soon"},
    };
    for (const auto& [label, path] : replacements) {
        const HttpReply reply = adminRaw("POST", path, "new bytes");
        EXPECT_EQ(reply.status, 400) << label << ": " << reply.body;
    }
    // After all the refusals every record must match the snapshot.
    EXPECT_EQ(admin("GET", "/_test/records"), before);
}

}  // namespace
}  // namespace skyfold::emulator::testing
