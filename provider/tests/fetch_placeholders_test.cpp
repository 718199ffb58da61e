// Folder listings end to end: ls in the mount -> filter -> OnFetchPlaceholders -> CloudApi ->
// skyfold-cloud, and back as placeholders.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <fstream>

#include "platform/text.h"
#include "provider/placeholders.h"
#include "provider/tests/provider_fixture.h"
#include "tests/support/log_capture.h"

namespace skyfold {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using providertest::ProviderHarness;
using providertest::run;
using providertest::xattr;
using testsupport::LogCapture;

constexpr const char* ListPath = "/note/cloudBook/getFileList";

class FetchPlaceholdersTest : public providertest::ConnectedProviderTest {
protected:
    // Lists the sync root, so the two top-level folders exist as placeholders.
    void openRoot() { ASSERT_EQ(run({"ls", h_->root().string()}).exitCode, 0); }
    static bool populated(const fs::path& folder) {
        return xattr(folder, "user.cloud.state").find("populated") != std::string::npos;
    }
    static std::wstring wide(const fs::path& p) { return utf8ToWide(p.string()); }

};

TEST_F(FetchPlaceholdersTest, ListedItemsAreCreatedAndALocalOrdinaryFileIsConverted) {
    const std::string subId = h_->server().createFolder(libraryId_, "sub");
    const json book = h_->server().createFile(libraryId_, "book.txt", "cloud content of book");
    const json local = h_->server().createFile(libraryId_, "local.txt", "cloud content of local");
    openRoot();
    std::ofstream(library() / "local.txt", std::ios::binary) << "local bytes";
    ASSERT_FALSE(isPlaceholder(wide(library() / "local.txt")));

    const auto listing = run({"ls", "-l", library().string()});
    ASSERT_EQ(listing.exitCode, 0) << listing.err;
    for (const char* name : {"sub", "book.txt", "local.txt"}) EXPECT_NE(listing.out.find(name), std::string::npos);

    EXPECT_EQ(getPlaceholderCloudId(wide(library() / "local.txt")), utf8ToWide(local["cloudId"].get<std::string>()));
    EXPECT_EQ(run({"cat", (library() / "local.txt").string()}).out, "local bytes");
    EXPECT_EQ(getPlaceholderCloudId(wide(library() / "book.txt")), utf8ToWide(book["cloudId"].get<std::string>()));
    EXPECT_EQ(fs::file_size(library() / "book.txt"), std::string("cloud content of book").size());
    EXPECT_NE(xattr(library() / "book.txt", "user.cloud.state").find("dehydrated"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(library() / "sub"));
    EXPECT_EQ(getPlaceholderCloudId(wide(library() / "sub")), utf8ToWide(subId));
    EXPECT_FALSE(populated(library() / "sub"));
    EXPECT_TRUE(populated(library()));
    EXPECT_NE(LogCapture::all().find("进入路径: " + library().string() + "dirId：" + libraryId_), std::string::npos);
}

// Replies to the sync root's listing, as the service might send them.
TEST_F(FetchPlaceholdersTest, ListingRepliesAndWhatTheFolderShows) {
    struct Case {
        const char* label;
        json data;
        bool lsSucceeds;
        std::vector<std::string> shown;  // names, each with its expected id ("" = not checked)
        bool folderPopulated;
        const char* logged;
    };
    const Case cases[] = {
        {"empty list", {{"list", json::array()}}, true, {}, true, nullptr},
        {"list is an object", {{"list", {{"name", "x"}}}}, true, {}, false, "服务异常:{\"list\":{\"name\":\"x\"}}"},
        {"reply is not an object", json::array(), true, {}, false, "服务异常:[]"},
        {"fileType is a string",
         {{"list", {{{"name", "x"}, {"cloudId", "65a1b2c3d4e5f60718293a4b"}, {"fileType", "1"}}}}},
         false, {}, false, "OnFetchPlaceholders 异常: "},
        {"element is not an object", {{"list", {"text"}}}, false, {}, false, "OnFetchPlaceholders 异常: "},
        {"defaults",
         {{"list", {{{"name", "noid"}}, {{"name", "nullsize"}, {"cloudId", "65a1b2c3d4e5f60718293a4b"}, {"fileSize", nullptr}}}}},
         true, {"noid", "nullsize"}, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ProviderHarness& h = *h_;
        // A fresh sync root each time: disconnect, clear the store, reconnect.
        h.disconnect();
        fs::remove_all(*filterStoreFolder(h.root()));
        ASSERT_EQ(h.connect(), S_OK);
        h.server().setFaults(ListPath, json::array({{{"code", 200}, {"data", c.data}}}));
        const auto mark = LogCapture::size();
        const auto ls = run({"ls", h.root().string()});
        EXPECT_EQ(ls.exitCode == 0, c.lsSucceeds) << ls.err;
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(h.root())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.shown);
        EXPECT_EQ(populated(h.root()), c.folderPopulated) << xattr(h.root(), "user.cloud.state");
        if (c.logged) {
            EXPECT_NE(LogCapture::since(mark).find(c.logged), std::string::npos) << LogCapture::since(mark);
        }
        if (!c.folderPopulated) {
            // Population stays enabled: the next listing asks the service again and shows the library.
            const auto again = run({"ls", h.root().string()});
            EXPECT_EQ(again.exitCode, 0);
            EXPECT_NE(again.out.find("我的文库"), std::string::npos) << again.out;
        }
    }
    // The defaults of a listing element: no cloudId -> "0", no fileType -> file, null size -> 0.
    EXPECT_EQ(getPlaceholderCloudId(wide(h_->root() / "noid")), L"0");
    EXPECT_TRUE(fs::is_regular_file(h_->root() / "noid"));
    EXPECT_EQ(fs::file_size(h_->root() / "nullsize"), 0u);
}

TEST_F(FetchPlaceholdersTest, HostileNamesCreateNothingOutsideTheFolder) {
    openRoot();
    // Ordinary items that a path escaping the listed folder would reach.
    fs::create_directory(library() / "a");
    std::ofstream(library() / "a" / "b") << "mine";
    const std::wstring rootIdBefore = getPlaceholderCloudId(wide(h_->root()));
    const json list = json::array({
        {{"name", ".."}, {"cloudId", "hostile-dotdot-000001"}, {"fileType", 0}},
        {{"name", "."}, {"cloudId", "hostile-dot-00000002"}, {"fileType", 0}},
        {{"name", "a/b"}, {"cloudId", "hostile-slash-000003"}, {"fileType", 1}},
        {{"name", ""}, {"cloudId", "hostile-empty-000004"}, {"fileType", 1}},
        {{"name", std::string(300, 'n')}, {"cloudId", "hostile-long-0000005"}, {"fileType", 1}},
        {{"name", "ok.txt"}, {"cloudId", "65a1b2c3d4e5f60718293a4b"}, {"fileType", 1}, {"fileSize", 3}},
    });
    h_->server().setFaults(ListPath, json::array({{{"code", 200}, {"data", {{"list", list}}}}}));
    const auto mark = LogCapture::size();
    const auto ls = run({"ls", "-a", library().string()});
    ASSERT_EQ(ls.exitCode, 0) << ls.err;

    const std::string log = LogCapture::since(mark);
    for (const char* id : {"hostile-dotdot-000001", "hostile-dot-00000002", "hostile-slash-000003",
                           "hostile-empty-000004", "hostile-long-0000005"}) {
        EXPECT_NE(log.find(std::string("[ERR] 跳过无效名称, cloudId:") + id), std::string::npos) << id << "\n" << log;
    }
    EXPECT_EQ(log.find("ConvertToPlaceholder"), std::string::npos) << log;
    EXPECT_FALSE(isPlaceholder(wide(library() / "a" / "b")));
    EXPECT_FALSE(isPlaceholder(wide(library() / "a")));
    EXPECT_EQ(getPlaceholderCloudId(wide(h_->root())), rootIdBefore);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(library())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "ok.txt"}));
    EXPECT_TRUE(populated(library()));
}

}  // namespace
}  // namespace skyfold
