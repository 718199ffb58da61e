// The filter's listings: a folder listed once until it asks again, names that are not one
// component refused, large listings made whole, and a listing right after another.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filter/cloud_filter.h"
#include "filter/cloud_files.h"
#include "filter/tests/filter_fixture.h"
#include "platform/text.h"

namespace skyfold::testing {
namespace {

using namespace testsupport;

// Root listing "0" holds one folder and one five-byte file; the listener collects each folder the
// filter reports as created.
TEST_F(FilterTest, ListingPopulatesOnceUntilPopulationIsEnabledAgain) {
    provider_->addItem(L"0", {L"我的书架", L"folder-id-0001", true, ""});
    provider_->addItem(L"0", {L"a.txt", L"file-id-000001", false, "hello"});
    std::vector<std::filesystem::path> created;
    std::mutex createdMu;
    setFolderCreatedListener([&](const std::filesystem::path& p) {
        std::lock_guard lock(createdMu);
        created.push_back(p);
    });
    connect();

    // ls runs as another process, since only other processes' requests raise callbacks; its sorted
    // output puts a.txt first.
    RunResult ls = run({"ls", "-1", root().string()});
    ASSERT_EQ(ls.exitCode, 0) << ls.err;
    EXPECT_EQ(ls.out, "a.txt\n我的书架\n");
    ASSERT_EQ(provider_->count(CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS), 1u);
    // The first event is the root's listing: the root's path, no identity, and ls as the image.
    Event e = provider_->events().front();
    EXPECT_EQ(e.path, utf8ToWide(root().string()));
    EXPECT_EQ(e.identity, L"<none>");
    EXPECT_NE(e.imagePath.find(L"ls"), std::wstring::npos);
    {
        std::lock_guard lock(createdMu);
        EXPECT_EQ(created, std::vector<std::filesystem::path>{root() / "我的书架"});
    }
    // The file is in sync and dehydrated because serveListing sets MARK_IN_SYNC. The folder,
    // created with no flags, is not in sync and populates on demand. The size 5 comes from
    // metadata without any data fetch.
    EXPECT_EQ(xattr(at("a.txt"), "user.cloud.state"), "placeholder in-sync dehydrated");
    EXPECT_EQ(xattr(at("a.txt"), "user.cloud.id"), "file-id-000001");
    EXPECT_EQ(xattr(at("我的书架"), "user.cloud.state"), "placeholder not-in-sync on-demand");
    EXPECT_EQ(std::filesystem::file_size(at("a.txt")), 5u);

    ASSERT_EQ(run({"ls", "-l", root().string()}).exitCode, 0);
    // The listing disabled on-demand population, so the root counts as populated and a second ls
    // raises no callback.
    EXPECT_EQ(provider_->count(CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS), 1u) << "a populated folder is not asked for again";

    // Opening the folder needs backup semantics. Giving it identity "0" with
    // ENABLE_ON_DEMAND_POPULATION makes the next ls ask again, now with that identity.
    FileHandle rootHandle = FileHandle::open(root(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING,
                                             FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_TRUE(rootHandle.valid());
    std::string zero = identityBytes(L"0");
    ASSERT_EQ(CfUpdatePlaceholder(rootHandle, nullptr, zero.data(), static_cast<std::uint32_t>(zero.size()), nullptr, 0,
                                  CF_UPDATE_FLAG_ENABLE_ON_DEMAND_POPULATION, nullptr, nullptr),
              S_OK);
    ASSERT_EQ(run({"ls", root().string()}).exitCode, 0);
    ASSERT_EQ(provider_->count(CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS), 2u);
    EXPECT_EQ(provider_->events().back().identity, L"0");
    const HRESULT exists = hresultFromWin32(ERROR_ALREADY_EXISTS);
    // entryResults(2) waits for the second listing; both names already exist, so each gets
    // ERROR_ALREADY_EXISTS.
    EXPECT_EQ(provider_->entryResults(2), (std::vector<HRESULT>{exists, exists})) << "existing names change nothing";
}

// shelf is unlisted. rmdir makes the filter list it first (one listing after clearEvents), find
// inside.txt, and refuse with "not empty" without any NOTIFY_DELETE.
TEST_F(FilterTest, RemovingAnUnlistedFolderListsItFirstAndRefusesWhenItHasEntries) {
    provider_->addItem(L"0", {L"shelf", L"folder-id-0012", true, ""});
    provider_->addItem(L"folder-id-0012", {L"inside.txt", L"file-id-000013", false, "x"});
    connect();
    ASSERT_EQ(run({"ls", root().string()}).exitCode, 0);
    provider_->clearEvents();
    RunResult rmdir = run({"rmdir", at("shelf")});
    EXPECT_NE(rmdir.exitCode, 0);
    EXPECT_NE(rmdir.err.find("not empty"), std::string::npos) << rmdir.err;
    EXPECT_EQ(provider_->count(CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS), 1u);
    EXPECT_EQ(provider_->count(CF_CALLBACK_TYPE_NOTIFY_DELETE), 0u) << "the provider is not told of a delete that cannot happen";
    EXPECT_TRUE(std::filesystem::exists(at("shelf/inside.txt")));
}

TEST_F(FilterTest, LookupInAnUnlistedFolderListsItWithoutWaitingOnItself) {
    provider_->addItem(L"0", {L"shelf", L"folder-id-0023", true, ""});
    provider_->addItem(L"folder-id-0023", {L"direct.txt", L"file-id-000024", false, "direct"});
    connect();
    ASSERT_EQ(run({"ls", root().string()}).exitCode, 0);
    // The provider checks shelf/direct.txt while the program's lookup of that very name waits.
    setCallbackTimeout(std::chrono::seconds(5));
    auto start = std::chrono::steady_clock::now();
    // With the timeout cut to 5 seconds, a listing that waited on the very lookup that started it
    // would exceed the elapsed check. The two listings are the root and shelf.
    RunResult cat = run({"cat", at("shelf/direct.txt")});
    EXPECT_EQ(cat.exitCode, 0) << cat.err;
    EXPECT_EQ(cat.out, "direct");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "the listing must not time out";
    EXPECT_EQ(provider_->count(CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS), 2u);
}

TEST_F(FilterTest, ListingRefusesNamesThatAreNotOneComponent) {
    provider_->addItem(L"0", {L"good.txt", L"file-id-000014", false, "g"});
    // Appended after good.txt: the five malformed names each get ERROR_INVALID_NAME, and the
    // repeated good.txt gets ERROR_ALREADY_EXISTS.
    provider_->badNames = {L"", L".", L"..", L"a/b", L"../escape", L"good.txt"};
    connect();
    ASSERT_EQ(run({"ls", root().string()}).exitCode, 0);
    std::vector<HRESULT> results = provider_->entryResults(1);
    const HRESULT invalid = hresultFromWin32(ERROR_INVALID_NAME);
    const std::vector<HRESULT> expected = {S_OK, invalid, invalid, invalid, invalid, invalid,
                                           hresultFromWin32(ERROR_ALREADY_EXISTS)};
    EXPECT_EQ(results, expected);
    // Nothing named escape may appear outside the root. good.txt keeps the first entry's identity,
    // not the bad-name one.
    EXPECT_FALSE(std::filesystem::exists(sandbox_->dir() / "escape"));
    EXPECT_FALSE(std::filesystem::exists(root().parent_path() / "escape"));
    EXPECT_EQ(run({"ls", "-A", root().string()}).out, "good.txt\n");
    EXPECT_EQ(xattr(at("good.txt"), "user.cloud.id"), "file-id-000014");
}

// A listing long enough to be made by two threads: every entry gets its own result, every
// item arrives whole with its identity, and the watcher hears of every folder.
TEST_F(FilterTest, LargeListingIsMadeWholeWithEveryEntrysResult) {
    // Every i with i % 3 == 0 is a folder, 400 of the 1200; files hold two bytes.
    constexpr int n = 1200;
    for (int i = 0; i < n; ++i) {
        const bool folder = i % 3 == 0;
        provider_->addItem(L"0", {L"item-" + std::to_wstring(i), L"id-" + std::to_wstring(i), folder, folder ? "" : "xy"});
    }
    // ".." is invalid, and "item-7" repeats an existing name; both follow the 1200 results.
    provider_->badNames = {L"..", L"item-7"};
    std::set<std::filesystem::path> created;
    std::mutex createdMu;
    setFolderCreatedListener([&](const std::filesystem::path& p) {
        std::lock_guard lock(createdMu);
        created.insert(p);
    });
    connect();
    RunResult ls = run({"ls", "-1", root().string()});
    ASSERT_EQ(ls.exitCode, 0) << ls.err;
    // One output line per item, so the bad names added nothing.
    EXPECT_EQ(std::count(ls.out.begin(), ls.out.end(), '\n'), n);
    std::vector<HRESULT> expected(n, S_OK);
    expected.push_back(hresultFromWin32(ERROR_INVALID_NAME));
    expected.push_back(hresultFromWin32(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(provider_->entryResults(1), expected);
    for (int i = 0; i < n; ++i) {
        const std::string name = "item-" + std::to_string(i);
        ASSERT_EQ(xattr(at(name), "user.cloud.id"), "id-" + std::to_string(i)) << name;
        ASSERT_EQ(xattr(at(name), "user.cloud.state"),
                  i % 3 == 0 ? "placeholder not-in-sync on-demand" : "placeholder in-sync dehydrated")
            << name;
        if (i % 3 != 0) {
            ASSERT_EQ(std::filesystem::file_size(at(name)), 2u) << name;
        }
    }
    std::lock_guard lock(createdMu);
    // (1200 + 2) / 3 = 400 folders: indices 0, 3, …, 1197, and 1197 is n - 3, the last one.
    EXPECT_EQ(created.size(), static_cast<std::size_t>((n + 2) / 3));
    EXPECT_EQ(created.count(root() / "item-0"), 1u);
    EXPECT_EQ(created.count(root() / ("item-" + std::to_string(n - 3))), 1u);
}

// `ls -l` right after a listing that gave the kernel every entry with its attributes: the
// names come from the store as it is now, and entries changed, renamed or added in the store
// meanwhile show their own sizes, not what the kernel was given before.
TEST_F(FilterTest, ListingRightAfterAnotherShowsWhatChangedInTheStore) {
    provider_->addItem(L"0", {L"a.txt", L"file-id-00000a", false, "hello"});
    provider_->addItem(L"0", {L"b.txt", L"file-id-00000b", false, "bb"});
    provider_->addItem(L"0", {L"sub", L"folder-id-0001", true, ""});
    connect();
    // name -> size, from `ls -ln`.
    auto listing = [&]() {
        // ls -ln fields: the first character of the mode marks a folder, field 5 is the size and
        // field 9 the name; the "total" line is skipped.
        RunResult ls = run({"ls", "-ln", root().string()});
        EXPECT_EQ(ls.exitCode, 0) << ls.err;
        std::map<std::string, std::string> sizes;
        std::istringstream lines(ls.out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
            if (f.size() >= 9 && f[0] != "total") sizes[f[8]] = f[0][0] == 'd' ? "dir" : f[4];
        }
        return sizes;
    };
    using Sizes = std::map<std::string, std::string>;
    EXPECT_EQ(listing(), (Sizes{{"a.txt", "5"}, {"b.txt", "2"}, {"sub", "dir"}}));
    // Listed again at once, the result must match the first.
    EXPECT_EQ(listing(), (Sizes{{"a.txt", "5"}, {"b.txt", "2"}, {"sub", "dir"}})) << "listed again at once";

    // A new size from the cloud, a rename and a new file made in the store by this process.
    FileHandle a = FileHandle::open(at("a.txt"), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, 0);
    ASSERT_TRUE(a.valid());
    CF_FS_METADATA metadata{};
    metadata.FileSize = 9;
    ASSERT_EQ(CfUpdatePlaceholder(a, &metadata, nullptr, 0, nullptr, 0, CF_UPDATE_FLAG_NONE, nullptr, nullptr), S_OK);
    ASSERT_EQ(moveSyncRootItem(at("b.txt"), at("c.txt")), 0);
    const auto storeD = storePathOf(at("d.txt"));
    ASSERT_TRUE(storeD);
    std::ofstream(*storeD) << "dddd";
    syncRootItemChangedInStore(at("d.txt"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the invalidations run on their own thread

    // Expected: a.txt shows 9, c.txt keeps b's 2 bytes, and d.txt shows its 4.
    EXPECT_EQ(listing(), (Sizes{{"a.txt", "9"}, {"c.txt", "2"}, {"d.txt", "4"}, {"sub", "dir"}}));
}

}  // namespace
}  // namespace skyfold::testing
