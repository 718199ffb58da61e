// The library through the signed API: listing, save, rename, move, delete, storage.
#include "service_client.h"

namespace skyfold::emulator::testing {
namespace {

using nlohmann::json;

// Each helper sets userId to u100 before making the signed call, so tests pass only the members
// they care about.
class LibraryTest : public ServerFixture {
protected:
    json list(const std::string& folder) {
        const json reply = call("/note/cloudBook/getFileList", {{"userId", "u100"}, {"parentFolderId", folder}});
        // A non-200 code is reported but does not stop the test; the list member is still
        // returned.
        EXPECT_EQ(reply["code"], 200) << reply.dump();
        return reply["data"]["list"];
    }
    std::vector<std::string> names(const std::string& folder) {
        std::vector<std::string> out;
        for (const auto& item : list(folder)) out.push_back(item["name"]);
        return out;
    }
    // The record is taken by value, so adding userId never changes the caller's map.
    json saveFold(std::map<std::string, std::string> record) {
        record["userId"] = "u100";
        return call("/note/cloudBook/saveFold", std::move(record));
    }
    json saveFile(std::map<std::string, std::string> record) {
        record["userId"] = "u100";
        return call("/note/cloudBook/saveFile", std::move(record));
    }
};

TEST_F(LibraryTest, TopLevelHoldsTheTwoFoldersWithLongIds) {
    // Top-level items are listed under parent id 0.
    const json top = list("0");
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0]["name"], "我的书架");
    EXPECT_EQ(top[1]["name"], "我的文库");
    for (const auto& item : top) {
        EXPECT_EQ(item["fileType"], 0);
        // Ids are strings of at least ten characters, not small counters.
        EXPECT_GE(item["cloudId"].get<std::string>().size(), 10u);
    }
}

TEST_F(LibraryTest, FolderAndFileRoundTrip) {
    const std::string shelf = topFolder("我的书架");
    const std::string library = topFolder("我的文库");
    const json folder = saveFold({{"name", "Novels"},
                                  {"parentFolderId", shelf},
                                  {"status", "0"},
                                  {"createTime", "1700000000000"},
                                  {"lastModified", "1700000000000"}});
    ASSERT_EQ(folder["code"], 200) << folder.dump();
    const std::string folderId = folder["data"]["cloudId"];

    const std::string content = "chapter one\n";
    // The object name is the lowercase MD5 hex of the content, an underscore, a millisecond time
    // and the extension.
    const std::string objectName = md5LowerHex(content) + "_1700000000000.txt";
    // The object must exist before saveFile names it in fileUrl. A save naming an object that was
    // never uploaded gets 404.
    ASSERT_EQ(upload(objectName, content), 200);
    // The name holds &, = and multibyte text, so the save goes through the unescaped-value path of
    // the signed form.
    const std::string fileName = "notes & ideas=1 笔记.txt";
    const json file = saveFile({{"name", fileName},
                                {"parentFolderId", folderId},
                                {"extension", ".txt"},
                                {"fileSize", std::to_string(content.size())},
                                {"fileUrl", objectName},
                                {"fileUrlDir", "attachment"},
                                {"fileMd5", md5LowerHex(content)},
                                {"createTime", "1700000000000"},
                                {"lastModified", "1700000000000"},
                                {"status", "0"}});
    ASSERT_EQ(file["code"], 200) << file.dump();
    const std::string fileId = file["data"]["cloudId"];

    const json listed = list(folderId);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["name"], fileName);
    EXPECT_EQ(listed[0]["cloudId"], fileId);
    // Files have a non-zero fileType; folders have 0.
    EXPECT_EQ(listed[0]["fileType"].get<int>() != 0, true);
    EXPECT_EQ(listed[0]["fileSize"], content.size());
    const json detail = call("/note/cloudBook/getCloudBookDetail", {{"userId", "u100"}, {"cloudId", fileId}});
    EXPECT_EQ(detail["data"]["fileUrl"], objectName);

    // Rename and move the file, then the folder.
    ASSERT_EQ(saveFile({{"cloudId", fileId}, {"parentFolderId", library}, {"name", "renamed.txt"}})["code"], 200);
    EXPECT_TRUE(list(folderId).empty());
    EXPECT_EQ(names(library), std::vector<std::string>{"renamed.txt"});
    ASSERT_EQ(saveFold({{"cloudId", folderId}, {"parentFolderId", library}, {"name", "Books"}})["code"], 200);
    EXPECT_EQ(names(library), (std::vector<std::string>{"Books", "renamed.txt"})) << "folders come first";

    // Delete both: they leave the listings and their ids are unknown afterwards.
    ASSERT_EQ(saveFile({{"cloudId", fileId}, {"parentFolderId", library}, {"status", "1"}})["code"], 200);
    ASSERT_EQ(saveFold({{"cloudId", folderId}, {"parentFolderId", library}, {"status", "1"}})["code"], 200);
    EXPECT_TRUE(list(library).empty());
    // After a delete, both the detail call and further saves on that id answer 404.
    EXPECT_EQ(call("/note/cloudBook/getCloudBookDetail", {{"userId", "u100"}, {"cloudId", fileId}})["code"], 404);
    EXPECT_EQ(saveFile({{"cloudId", fileId}, {"name", "again.txt"}})["code"], 404);
    const json records = admin("GET", "/_test/records");
    int deleted = 0;
    // Only the file and the folder deleted here have status 1.
    for (const auto& r : records) deleted += r["status"] == 1 ? 1 : 0;
    EXPECT_EQ(deleted, 2);
}

TEST_F(LibraryTest, ASavedNewVersionReplacesTheContentAndKeepsTheCreationTime) {
    const std::string shelf = topFolder("我的书架");
    const std::string v1 = "first version\n";
    const std::string v1Object = md5LowerHex(v1) + "_1700000000000.txt";
    ASSERT_EQ(upload(v1Object, v1), 200);
    const json created = saveFile({{"name", "draft.txt"},
                                   {"parentFolderId", shelf},
                                   {"extension", ".txt"},
                                   {"fileSize", std::to_string(v1.size())},
                                   {"fileUrl", v1Object},
                                   {"fileUrlDir", "attachment"},
                                   {"fileMd5", md5LowerHex(v1)},
                                   {"createTime", "1700000000000"},
                                   {"lastModified", "1700000001000"},
                                   {"status", "0"}});
    ASSERT_EQ(created["code"], 200) << created.dump();
    const std::string id = created["data"]["cloudId"];
    json listed = list(shelf);
    ASSERT_EQ(listed.size(), 1u);
    // Times come back as JSON numbers even though the form sent them as strings.
    EXPECT_EQ(listed[0]["createTime"], 1700000000000);
    EXPECT_EQ(listed[0]["lastModified"], 1700000001000);

    // A new version as an edited file is saved: a new object, then the full record again.
    const std::string v2 = "second, longer version\n";
    const std::string v2Object = md5LowerHex(v2) + "_1700000009000.txt";
    ASSERT_EQ(upload(v2Object, v2), 200);
    // The full record is resent without createTime, so the stored creation time must survive the
    // update.
    const json saved = saveFile({{"cloudId", id},
                                 {"parentFolderId", shelf},
                                 {"name", "draft.txt"},
                                 {"extension", ".txt"},
                                 {"fileSize", std::to_string(v2.size())},
                                 {"fileUrl", v2Object},
                                 {"fileUrlDir", "attachment"},
                                 {"fileMd5", md5LowerHex(v2)},
                                 {"lastModified", "1700000009000"},
                                 {"status", "0"}});
    ASSERT_EQ(saved["code"], 200) << saved.dump();
    EXPECT_EQ(saved["data"]["cloudId"], id) << "the same item, not a new one";
    listed = list(shelf);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["cloudId"], id);
    EXPECT_EQ(listed[0]["fileSize"], v2.size());
    EXPECT_EQ(listed[0]["lastModified"], 1700000009000);
    EXPECT_EQ(listed[0]["createTime"], 1700000000000) << "the item was created once";
    json detail = call("/note/cloudBook/getCloudBookDetail", {{"userId", "u100"}, {"cloudId", id}})["data"];
    EXPECT_EQ(detail["fileUrl"], v2Object);
    EXPECT_EQ(detail["fileMd5"], md5LowerHex(v2));
    EXPECT_EQ(detail["fileSize"], v2.size());
    EXPECT_EQ(detail["lastModified"], 1700000009000);
    // The admin object API reads the stored bytes directly, bypassing pre-signed URLs.
    EXPECT_EQ(adminRaw("GET", "/_test/objects/" + v2Object).body, v2);

    // A version whose object was never uploaded is refused and the saved one stays.
    const json refused = saveFile({{"cloudId", id},
                                   {"fileSize", "3"},
                                   {"fileUrl", md5LowerHex("v3") + "_1700000010000.txt"},
                                   {"fileMd5", md5LowerHex("v3")},
                                   {"lastModified", "1700000010000"}});
    EXPECT_EQ(refused["code"], 404) << refused.dump();
    detail = call("/note/cloudBook/getCloudBookDetail", {{"userId", "u100"}, {"cloudId", id}})["data"];
    EXPECT_EQ(detail["fileUrl"], v2Object);
    EXPECT_EQ(detail["lastModified"], 1700000009000);
}

TEST_F(LibraryTest, DeletingAFolderDeletesWhatIsBelowIt) {
    const std::string shelf = topFolder("我的书架");
    // Two nested folders hold a file at the bottom, and a sibling folder sits beside them that
    // must survive the delete.
    const std::string outer = saveFold({{"name", "outer"}, {"parentFolderId", shelf}})["data"]["cloudId"];
    const std::string inner = saveFold({{"name", "inner"}, {"parentFolderId", outer}})["data"]["cloudId"];
    // The admin API stores the content and creates the file record in one step.
    const std::string file =
        admin("POST", "/_test/files?parentFolderId=" + inner + "&name=deep.txt", "deep")["cloudId"];
    const std::string sibling = saveFold({{"name", "sibling"}, {"parentFolderId", shelf}})["data"]["cloudId"];

    // Deleting outer marks the whole subtree deleted.
    ASSERT_EQ(saveFold({{"cloudId", outer}, {"parentFolderId", shelf}, {"status", "1"}})["code"], 200);
    EXPECT_EQ(names(shelf), std::vector<std::string>{"sibling"});
    EXPECT_EQ(call("/note/cloudBook/getCloudBookDetail", {{"userId", "u100"}, {"cloudId", file}})["code"], 404);
    // A deleted folder takes no new children, even though its own record still exists.
    EXPECT_EQ(saveFold({{"name", "new"}, {"parentFolderId", inner}})["code"], 404)
        << "no new items in a deleted folder";
    // The client deletes the items of a removed folder too; those deletes succeed.
    EXPECT_EQ(saveFile({{"cloudId", file}, {"parentFolderId", inner}, {"status", "1"}})["code"], 200);
    EXPECT_EQ(saveFold({{"cloudId", inner}, {"name", "renamed"}})["code"], 404) << "but nothing else does";
    EXPECT_EQ(call("/note/cloudBook/getFileList", {{"userId", "u100"}, {"parentFolderId", sibling}})["code"], 200);
}

TEST_F(LibraryTest, ListingKeepsNamesThatNeedEscaping) {
    const std::string shelf = topFolder("我的书架");
    // The names hold quotes, a backslash, JSON-like text and a four-byte UTF-8 character. They
    // must come back byte-exact in the order they were saved, which here is not alphabetical.
    const std::vector<std::string> wanted{"say \"hi\"", "back\\slash", "{\"json\": [1]}", "emoji 📚 书"};
    for (const auto& name : wanted)
        ASSERT_EQ(saveFold({{"name", name}, {"parentFolderId", shelf}})["code"], 200) << name;
    EXPECT_EQ(names(shelf), wanted);
}

TEST_F(LibraryTest, RefusedChangesLeaveTheRecordsAsTheyWere) {
    const std::string shelf = topFolder("我的书架");
    const std::string outer = saveFold({{"name", "outer"}, {"parentFolderId", shelf}})["data"]["cloudId"];
    const std::string inner = saveFold({{"name", "inner"}, {"parentFolderId", outer}})["data"]["cloudId"];
    // A second user whose top-level folder u100 must not be able to use as a parent.
    const std::string other = server_->store().createUser("u200", kDefaultQuotaBytes, nowMs()).userId;
    const std::string foreignFolder = server_->store().findChildByName(other, "0", "我的书架")->cloudId;
    // A snapshot of every record. The refused cases below are checked against it at the end.
    const json before = admin("GET", "/_test/records");

    struct Case {
        const char* label;
        bool folder;
        std::map<std::string, std::string> record;
        int code;
    };
    // Malformed input answers 400. Unknown ids and other users' folders both answer 404, so
    // another user's items look the same as missing ones. Changes to top-level folders answer 403.
    const Case cases[] = {
        {"name with a slash", true, {{"name", "a/b"}, {"parentFolderId", shelf}}, 400},
        {"name ..", true, {{"name", ".."}, {"parentFolderId", shelf}}, 400},
        {"empty name", false, {{"name", ""}, {"parentFolderId", shelf}}, 400},
        {"no parent", true, {{"name", "x"}}, 400},
        {"unknown parent", true, {{"name", "x"}, {"parentFolderId", "ffffffffffffffffffffffff"}}, 404},
        {"another user's folder", true, {{"name", "x"}, {"parentFolderId", foreignFolder}}, 404},
        {"file content never uploaded",
         false,
         {{"name", "x.pdf"}, {"parentFolderId", shelf}, {"fileUrl", "missing.pdf"}},
         404},
        {"status 2", true, {{"cloudId", outer}, {"status", "2"}}, 400},
        {"status not a number", true, {{"cloudId", outer}, {"status", "one"}}, 400},
        {"folder into its own child", true, {{"cloudId", outer}, {"parentFolderId", inner}}, 400},
        {"folder into itself", true, {{"cloudId", outer}, {"parentFolderId", outer}}, 400},
        {"folder changed as a file", false, {{"cloudId", outer}, {"name", "y"}}, 400},
        {"unknown id", false, {{"cloudId", "ffffffffffffffffffffffff"}, {"name", "y"}}, 404},
        {"top-level folder deleted", true, {{"cloudId", shelf}, {"parentFolderId", "0"}, {"status", "1"}}, 403},
        {"top-level folder renamed", true, {{"cloudId", shelf}, {"name", "shelf"}}, 403},
    };
    for (const auto& c : cases) {
        const json reply = c.folder ? saveFold(c.record) : saveFile(c.record);
        EXPECT_EQ(reply["code"], c.code) << c.label << ": " << reply.dump();
    }
    // inner with a 0 appended looks like an id but names nothing, so listing it gives 404.
    EXPECT_EQ(call("/note/cloudBook/getFileList", {{"userId", "u100"}, {"parentFolderId", inner + "0"}})["code"], 404);
    // The whole record dump is unchanged, so no refused case wrote anything, not even partially.
    EXPECT_EQ(admin("GET", "/_test/records"), before);
}

TEST_F(LibraryTest, UploadsUseUpTheRemainingStorage) {
    auto remaining = [&] { return call("/note/storageCapacity/residueUserStorage", {{"userId", "u100"}})["data"]; };
    // The admin config sets the quota in bytes. u100 holds no objects yet, so the full 1000
    // remain.
    admin("POST", "/_test/config", R"({"quota": 1000})");
    EXPECT_EQ(remaining(), 1000);
    // Upload 600 of 1000, leaving 400. The next 600 does not fit in 400 and gets 507. Then 400
    // fits exactly and leaves 0, so an upload equal to the remainder is allowed.
    EXPECT_EQ(upload("a_1.bin", std::string(600, 'a')), 200);
    EXPECT_EQ(remaining(), 400);
    EXPECT_EQ(upload("b_1.bin", std::string(600, 'b')), 507) << "does not fit";
    EXPECT_EQ(remaining(), 400) << "a refused upload takes nothing";
    EXPECT_EQ(adminRaw("GET", "/_test/objects/b_1.bin").status, 404) << "and stores nothing";
    EXPECT_EQ(upload("c_1.bin", std::string(400, 'c')), 200);
    EXPECT_EQ(remaining(), 0);

    // An uploader that waits for "100 Continue" gets the refusal as a reply, not a broken connection.
    const json url = call("/common/common/getUploadUrl", {{"userId", "u100"},
                                                          {"dir", "attachment"},
                                                          {"objectName", "d_1.bin"},
                                                          {"expiration", "60"},
                                                          {"increment", "0"}});
    const HttpReply refused =
        httpCall("PUT", url["data"]["url"].get<std::string>(), {"Expect: 100-continue"}, std::string(4 << 20, 'd'));
    EXPECT_EQ(refused.rc, CURLE_OK) << curl_easy_strerror(refused.rc);
    EXPECT_EQ(refused.status, 507);
    EXPECT_EQ(adminRaw("GET", "/_test/objects/d_1.bin").status, 404);

    // A quota of 5000000000 minus the 1000 used is still above 2147483647, the largest signed
    // 32-bit value.
    admin("POST", "/_test/config", R"({"quota": 5000000000})");
    EXPECT_EQ(remaining(), 2147483647) << "capped to what a 32-bit reader can hold";
}

}  // namespace
}  // namespace skyfold::emulator::testing
