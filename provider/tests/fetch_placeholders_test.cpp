// Folder listings end to end: ls in the mount -> filter -> OnFetchPlaceholders -> CloudApi ->
// skyfold-cloud, and back as placeholders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <fstream>

#include "filter/cloud_files.h"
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

using providertest::ListPath;

// Tests drive the mount with real commands through run() and read the results back through xattrs,
// placeholder ids and captured log text.
class FetchPlaceholdersTest : public providertest::ConnectedProviderTest {
protected:
    // Lists the sync root, so the two top-level folders exist as placeholders.
    void openRoot() { ASSERT_EQ(run({"ls", h_->root().string()}).exitCode, 0); }
    // True when the folder's state xattr mentions populated, meaning its listing has been fetched
    // and kept; an unpopulated folder asks the service again on the next listing.
    static bool populated(const fs::path& folder) {
        return xattr(folder, "user.cloud.state").find("populated") != std::string::npos;
    }
    // The placeholder calls take wide paths, so the mount path is converted from its UTF-8 form.
    static std::wstring wide(const fs::path& p) { return utf8ToWide(p.string()); }

};

// Three cloud items and one ordinary local file at a cloud item's name: the listing must keep
// both, giving the name to the cloud item and moving the local bytes to a conflict copy that is
// queued for upload as an Add task.
TEST_F(FetchPlaceholdersTest, ListedItemsAreCreatedAndALocalOrdinaryFileBecomesAConflictCopy) {
    const std::string subId = h_->server().createFolder(libraryId_, "sub");
    const json book = h_->server().createFile(libraryId_, "book.txt", "cloud content of book");
    const json local = h_->server().createFile(libraryId_, "local.txt", "cloud content of local");
    openRoot();
    // Written after the root is listed but before the library is, so local.txt is still an
    // ordinary file when the library's first listing arrives.
    std::ofstream(library() / "local.txt", std::ios::binary) << "local bytes";
    ASSERT_FALSE(isPlaceholder(wide(library() / "local.txt")));

    // The first listing of the library, which makes the provider fetch its placeholders.
    const auto listing = run({"ls", "-l", library().string()});
    ASSERT_EQ(listing.exitCode, 0) << listing.err;
    // Only the start of the conflict copy's name is fixed here, so only that prefix is searched
    // for; the rest of the name is not checked.
    for (const char* name : {"sub", "book.txt", "local.txt", "local (冲突副本 "}) EXPECT_NE(listing.out.find(name), std::string::npos);

    // The local bytes never take the cloud item's identity: they keep a name of their own and
    // wait for their upload as a new item, and the name shows the cloud's item.
    EXPECT_EQ(getPlaceholderCloudId(wide(library() / "local.txt")), utf8ToWide(local["cloudId"].get<std::string>()));
    // Reading local.txt now returns the cloud's content, so the placeholder has replaced the local
    // bytes at that name.
    EXPECT_EQ(run({"cat", (library() / "local.txt").string()}).out, "cloud content of local");
    std::string copy;
    // The copy's full name is found by its prefix, since this test fixes only the prefix.
    for (const auto& entry : fs::directory_iterator(library()))
        if (entry.path().filename().string().rfind("local (冲突副本 ", 0) == 0) copy = entry.path().filename().string();
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(run({"cat", (library() / copy).string()}).out, "local bytes");
    // The copy is a hydrated placeholder that is not yet in sync and waits for its upload.
    EXPECT_EQ(xattr(library() / copy, "user.cloud.state"), "placeholder not-in-sync pending hydrated");
    // Exactly one pending task, the Add for the copy; the items that came from the cloud queue
    // none.
    ASSERT_EQ(h_->tasks().pendingTasks().size(), 1u);
    EXPECT_EQ(h_->tasks().pendingTasks()[0].kind, static_cast<std::uint8_t>(SyncTaskKind::Add));
    EXPECT_EQ(h_->tasks().pendingTasks()[0].pathText(), wide(library() / copy));

    EXPECT_EQ(getPlaceholderCloudId(wide(library() / "book.txt")), utf8ToWide(book["cloudId"].get<std::string>()));
    EXPECT_EQ(fs::file_size(library() / "book.txt"), std::string("cloud content of book").size());
    // book.txt shows the cloud's size while its bytes have not been fetched.
    EXPECT_NE(xattr(library() / "book.txt", "user.cloud.state").find("dehydrated"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(library() / "sub"));
    EXPECT_EQ(getPlaceholderCloudId(wide(library() / "sub")), utf8ToWide(subId));
    // sub exists but is not yet populated, because its own listing waits until it is opened; the
    // library, which was listed, is populated.
    EXPECT_FALSE(populated(library() / "sub"));
    EXPECT_TRUE(populated(library()));
    // Expected log line for entering the library: the path and the id are joined with no separator
    // between them.
    EXPECT_NE(LogCapture::all().find("进入路径: " + library().string() + "dirId：" + libraryId_), std::string::npos);
}

// The modification time of an item below the mount, in milliseconds since the epoch.
std::int64_t mtimeMs(const fs::path& path) {
    struct stat st {};
    // A failed stat gives -1, which matches none of the times these tests expect, including 0.
    if (::stat(path.c_str(), &st) != 0) return -1;
    // Seconds and nanoseconds are combined into milliseconds, and the nanoseconds are truncated:
    // 1500000000 s and 123456789 ns give 1500000000123.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// The same as the filter's store keeps it, which a stat through the mount shows once the
// kernel's copy of the attributes has expired.
std::int64_t storedMtimeMs(const fs::path& root, const fs::path& relative) {
    struct stat st {};
    // Asks the filter's store directly instead of the kernel's cached attributes, so it shows what
    // hydration and dehydration wrote.
    if (statSyncRootItem(root / relative, &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// Each item's lastModified from the service becomes its mtime, and fetching or dropping its
// content leaves that time unchanged.
TEST_F(FetchPlaceholdersTest, ListedItemsShowWhenTheyWereLastSaved) {
    // Changed by another device at known moments, so each carries its own "lastModified".
    const std::string fileId = h_->server().createFile(libraryId_, "book.txt", "first")["cloudId"];
    // Replacing the content sets a new lastModified, so the listing must show 1500000000123 and
    // not the time of creation.
    h_->server().replaceContent(fileId, "second version", 1500000000123);
    const std::string folderId = h_->server().createFolder(libraryId_, "sub");
    h_->server().renameItem(folderId, "sub", 1400000000456);
    // moved.txt is created in the other top-level folder and then moved in, so its time comes from
    // the move.
    const std::string shelfId = h_->topFolderId("我的书架");
    const std::string movedId = h_->server().createFile(shelfId, "moved.txt", "moved")["cloudId"];
    h_->server().moveItem(movedId, libraryId_, 1300000000789);
    // An item deleted on the service must not show up in the listing.
    h_->server().deleteItem(h_->server().createFile(libraryId_, "deleted.txt", "gone")["cloudId"]);
    openRoot();

    const auto ls = run({"ls", "-l", library().string()});
    ASSERT_EQ(ls.exitCode, 0) << ls.err;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(library())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // Sorted so that the comparison does not depend on directory order.
    EXPECT_EQ(names, (std::vector<std::string>{"book.txt", "moved.txt", "sub"}));
    EXPECT_EQ(mtimeMs(library() / "moved.txt"), 1300000000789);
    EXPECT_EQ(mtimeMs(library() / "book.txt"), 1500000000123);
    EXPECT_EQ(fs::file_size(library() / "book.txt"), std::string("second version").size());
    EXPECT_EQ(mtimeMs(library() / "sub"), 1400000000456);
    const auto stat = run({"stat", "-c", "%Y", (library() / "book.txt").string()});
    // stat %Y prints whole seconds, so the 123 ms of the item's time are dropped.
    EXPECT_EQ(stat.out, "1500000000\n") << "as other programs see it";
    EXPECT_NE(xattr(library() / "book.txt", "user.cloud.state").find("dehydrated"), std::string::npos);

    // Fetching the content and dropping it again leave the time as it was.
    EXPECT_EQ(run({"cat", (library() / "book.txt").string()}).out, "second version");
    // After cat the file is hydrated, so dehydrated no longer appears in its state.
    EXPECT_EQ(xattr(library() / "book.txt", "user.cloud.state").find("dehydrated"), std::string::npos);
    EXPECT_EQ(mtimeMs(library() / "book.txt"), 1500000000123) << "after hydration";
    EXPECT_EQ(storedMtimeMs(h_->root(), "我的文库/book.txt"), 1500000000123) << "after hydration";
    {
        // The handle lives in its own scope so that it is closed before the state and time are
        // checked again.
        FileHandle handle =
            FileHandle::open(library() / "book.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
        ASSERT_TRUE(handle);
        // Dehydrates from offset 0 over the largest 64-bit length, which covers the whole file.
        ASSERT_EQ(CfDehydratePlaceholder(handle, 0, 0x7FFFFFFFFFFFFFFF, CF_DEHYDRATE_FLAG_NONE, nullptr), S_OK);
    }
    EXPECT_NE(xattr(library() / "book.txt", "user.cloud.state").find("dehydrated"), std::string::npos);
    EXPECT_EQ(mtimeMs(library() / "book.txt"), 1500000000123) << "after dehydration";
    EXPECT_EQ(storedMtimeMs(h_->root(), "我的文库/book.txt"), 1500000000123) << "after dehydration";
}

// Entries whose lastModified is missing, a string, negative, fractional or out of range are still
// listed, and their mtime is the time of the listing; a time of 0 is kept as the epoch.
TEST_F(FetchPlaceholdersTest, AnEntryWithoutAUsableTimeShowsTheTimeOfTheListing) {
    openRoot();
    struct Case {
        const char* name;
        json lastModified;  // null: the member is left out
        std::int64_t shownMs;  // -1: the time of the listing
    };
    const Case cases[] = {
        {"absent.txt", nullptr, -1},
        {"text.txt", "1500000000000", -1},
        {"negative.txt", -1, -1},
        {"fraction.txt", 1500000000000.5, -1},
        {"beyond.txt", json(9223372036854775807LL), -1},
        {"dated.txt", 1600000000789LL, 1600000000789},
        {"epoch.txt", 0, 0},
    };
    json list = json::array();
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets a distinct cloudId by appending its index to a fixed stem.
        json entry{{"name", c.name}, {"cloudId", "65a1b2c3d4e5f60718293a4" + std::to_string(n++)}, {"fileType", 1},
                   {"fileSize", 4}};
        if (!c.lastModified.is_null()) entry["lastModified"] = c.lastModified;
        list.push_back(entry);
    }
    // The next listing reply is this exact list, in place of the server's own items.
    h_->server().setFaults(ListPath, json::array({{{"code", 200}, {"data", {{"list", list}}}}}));
    // Bounds are taken around the ls so that a fallback time can be shown to fall within the
    // listing.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    const auto ls = run({"ls", "-l", library().string()});
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_EQ(ls.exitCode, 0) << "a bad time never fails the listing: " << ls.err;
    EXPECT_TRUE(populated(library()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t shown = mtimeMs(library() / c.name);
        if (c.shownMs >= 0) {
            EXPECT_EQ(shown, c.shownMs);
        } else {
            // File times have the kernel's tick as their grain: allow it either side.
            EXPECT_GE(shown, before - 20);
            EXPECT_LE(shown, after + 20);
        }
    }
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
    // An empty list populates the folder; a list or reply of the wrong shape is logged, and ls
    // still succeeds but the folder stays unpopulated; a wrong type inside an element fails the
    // ls; members that are left out take defaults.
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
        // The log size before the ls marks where this case's lines begin.
        const auto mark = LogCapture::size();
        const auto ls = run({"ls", h.root().string()});
        // Compared as booleans: only success or failure matters, not the exit code's value.
        EXPECT_EQ(ls.exitCode == 0, c.lsSucceeds) << ls.err;
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(h.root())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        // Even when the ls fails, no names appear, so no part of a rejected reply becomes a
        // placeholder.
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

// Names that are not a single valid path component are skipped with an error log, and no ordinary
// item such a name could reach is converted or changed.
TEST_F(FetchPlaceholdersTest, HostileNamesCreateNothingOutsideTheFolder) {
    openRoot();
    // Ordinary items that a path escaping the listed folder would reach.
    fs::create_directory(library() / "a");
    std::ofstream(library() / "a" / "b") << "mine";
    // The root's id is read first, to show that a "." or ".." entry did not rewrite it.
    const std::wstring rootIdBefore = getPlaceholderCloudId(wide(h_->root()));
    // Five entries must be refused: "..", ".", one with a slash, an empty name and a 300-byte
    // name; only ok.txt is valid.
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
    // No ordinary item was converted to a placeholder, which a name resolving to a or a/b would
    // have caused.
    EXPECT_EQ(log.find("ConvertToPlaceholder"), std::string::npos) << log;
    EXPECT_FALSE(isPlaceholder(wide(library() / "a" / "b")));
    EXPECT_FALSE(isPlaceholder(wide(library() / "a")));
    EXPECT_EQ(getPlaceholderCloudId(wide(h_->root())), rootIdBefore);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(library())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // a stays as it was and only ok.txt is added.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "ok.txt"}));
    // The skipped entries do not stop the folder from being populated.
    EXPECT_TRUE(populated(library()));
}

}  // namespace
}  // namespace skyfold
