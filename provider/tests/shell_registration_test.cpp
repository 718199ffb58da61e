// Sync root registration, search scope, transfer progress and the connection's failure paths.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "cloud/cloud_api.h"
#include "platform/sync_root_registry.h"
#include "platform/text.h"
#include "provider/sync_root_connection.h"
#include "provider/tests/provider_fixture.h"
#include "shell/search_indexer.h"
#include "shell/sync_root_registration.h"
#include "shell/transfer_progress.h"
#include "sync/task_queue.h"
#include "tests/support/cloud_server.h"
#include "tests/support/log_capture.h"

namespace skyfold {
namespace {
namespace fs = std::filesystem;
using testsupport::LogCapture;

// Unlike the provider tests, this fixture starts no server and connects nothing; it only provides
// a sandbox and the path of the sync root folder.
class ShellRegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before any code under test can log, so LogCapture::since sees every line.
        LogCapture::install();
        root_ = box_.home() / "BrivonDrive";
    }
    testsupport::Sandbox box_;
    fs::path root_;
};

TEST_F(ShellRegistrationTest, SyncRootIdIsProviderUserAndAccount) {
    // The id joins a fixed provider name, the effective user id and the account name with '!'.
    // Repeated calls return the same text.
    EXPECT_EQ(MakeSyncRootId(), L"TestStorageProvider!" + std::to_wstring(::geteuid()) + L"!TestAccount1");
    EXPECT_EQ(MakeSyncRootId(), MakeSyncRootId());
}

TEST_F(ShellRegistrationTest, RegisterStoresTheWholeRecordAndUnregisterRemovesIt) {
    fs::create_directories(root_);
    ::setenv("SKYFOLD_PRODUCT_URL", "https://example.invalid/#/product_detail_kmz", 1);
    providertest::StdoutCapture console;
    RegisterSyncRoot(utf8ToWide(root_.string()));
    RegisterSyncRoot(utf8ToWide(root_.string()));  // again: the same id, still one record
    ::unsetenv("SKYFOLD_PRODUCT_URL");
    // Successful registration, including the repeated one, prints nothing to the console.
    EXPECT_EQ(console.text(), "");
    const auto all = listSyncRoots();
    ASSERT_EQ(all.size(), 1u);
    const SyncRootRecord& r = all.front();
    EXPECT_EQ(r.id, MakeSyncRootId());
    EXPECT_EQ(r.path, root_);
    EXPECT_EQ(r.displayNameResource, L"Lumo云同步盘");
    // The icon resource is the running executable's own path followed by ",0".
    EXPECT_EQ(r.iconResource, utf8ToWide(fs::read_symlink("/proc/self/exe").string()) + L",0");
    EXPECT_EQ(r.hydrationPolicy, 2u);
    EXPECT_EQ(r.hydrationPolicyModifier, 0u);
    EXPECT_EQ(r.populationPolicy, 1u);
    EXPECT_EQ(r.inSyncPolicy, 17u);
    EXPECT_EQ(r.version, L"1.0.0");
    EXPECT_FALSE(r.showSiblingsAsGroup);
    EXPECT_EQ(r.hardlinkPolicy, 0u);
    EXPECT_EQ(r.recycleBinUri, L"https://example.invalid/#/product_detail_kmz");
    // Exactly the UTF-8 bytes of the context text, no terminating zero.
    EXPECT_EQ(r.context, "BrivonSkyfold->" + root_.string());
    const std::vector<SyncRootItemPropertyDefinition> states = {
        {L"CustomStateName1", 1}, {L"CustomStateName2", 2}, {L"CustomStateName3", 3}};
    EXPECT_EQ(r.storageProviderItemPropertyDefinitions, states);

    UnregisterSyncRoot();
    EXPECT_TRUE(listSyncRoots().empty());
    UnregisterSyncRoot();
    // The console holds only this line, so the first unregister printed nothing and only the
    // second, which finds no record, reports its code.
    EXPECT_EQ(console.text(), "Could not unregister the sync root, hr 80070002\n");
}

// root_ is never created in this test, so registration fails and leaves no record.
TEST_F(ShellRegistrationTest, AMissingSyncRootFolderIsNotRegistered) {
    providertest::StdoutCapture console;
    RegisterSyncRoot(utf8ToWide(root_.string()));
    EXPECT_EQ(console.text(), "Could not register the sync root, hr 80070002\n");
    EXPECT_TRUE(listSyncRoots().empty());
}

// The folder exists but was never registered. The connect fails, and the disconnect runs without a
// connection; both outcomes only reach the log.
TEST_F(ShellRegistrationTest, ConnectingAnUnregisteredFolderAndDisconnectingAreOnlyLogged) {
    fs::create_directories(root_);
    CloudApi cloud{CloudApiSettings{}};
    TaskQueue tasks(box_.root() / "TaskQueueData.dat");
    SyncActivity activity;
    ProviderBindings bindings{cloud, tasks, activity};
    const auto mark = LogCapture::size();
    connectSyncRoot(utf8ToWide(root_.string()), bindings);
    disconnectSyncRoot();
    const std::string log = LogCapture::since(mark);
    const auto connect = log.find("[INF] 无法连接同步根, hr 80070185");  // not under a sync root
    const auto closing = log.find("[INF] 正在关闭");
    const auto disconnect = log.find("[INF] 无法断开同步根, hr ");
    EXPECT_NE(connect, std::string::npos) << log;
    EXPECT_NE(closing, std::string::npos) << log;
    EXPECT_NE(disconnect, std::string::npos) << log;
    // The closing line must come before the failed disconnect.
    EXPECT_LT(closing, disconnect);
}

// The cases cover percent-encoding of spaces, non-ASCII text as UTF-8 bytes, '%', '#', '?',
// brackets, tabs and quotes. The punctuation in the sixth case stays as written, and "." and ".."
// segments are resolved.
TEST_F(ShellRegistrationTest, SearchScopeUrlAndOutcome) {
    const struct {
        std::wstring folder;
        std::wstring url;
    } cases[] = {
        {L"/home/u/BrivonDrive", L"file:///home/u/BrivonDrive"},
        {L"/home/u/My Drive", L"file:///home/u/My%20Drive"},
        {L"/home/用户/云盘", L"file:///home/%E7%94%A8%E6%88%B7/%E4%BA%91%E7%9B%98"},
        {L"/home/u/100% done", L"file:///home/u/100%25%20done"},
        {L"/home/u/a#b?c[d]", L"file:///home/u/a%23b%3Fc%5Bd%5D"},
        {L"/home/u/it's (1)+x=y;z@host:80~_.-", L"file:///home/u/it's%20(1)+x=y;z@host:80~_.-"},
        {L"/home/u/tab\there\"", L"file:///home/u/tab%09here%22"},
        {L"/home/./u/../u/BrivonDrive", L"file:///home/u/BrivonDrive"},
    };
    for (const auto& c : cases) EXPECT_EQ(searchScopeUrl(c.folder), c.url) << wideToUtf8(c.folder);
    // A relative folder is taken from the current one.
    const std::wstring relative = searchScopeUrl(L"BrivonDrive");
    EXPECT_EQ(relative.rfind(L"file:///", 0), 0u);
    // 12 is the length of the slash plus the folder name, so the relative name ends up as the last
    // path segment.
    EXPECT_EQ(relative.substr(relative.size() - 12), L"/BrivonDrive");

    providertest::StdoutCapture console;
    AddFolderToSearchIndexer(utf8ToWide(root_.string()));
    const std::string url = wideToUtf8(searchScopeUrl(utf8ToWide(root_.string())));
    ASSERT_EQ(url.rfind("file:///", 0), 0u);
    ASSERT_EQ(url.find("file:////"), std::string::npos);
    const std::string text = console.text();
    const bool succeeded = text == "Succesfully called AddFolderToSearchIndexer on \"" + url + "\"\n";
    const bool failed = text.rfind("Failed on call to AddFolderToSearchIndexer for \"" + url + "\" with ", 0) == 0;
    // Either console line is accepted, since the outcome depends on the desktop the test runs on.
    EXPECT_TRUE(succeeded || failed) << text;
    // Without the settings tool no desktop search can be configured.
    if (std::system("command -v gsettings >/dev/null 2>&1") != 0) {
        EXPECT_NE(text.find("with 80040154"), std::string::npos);
    }
}

TEST_F(ShellRegistrationTest, TransferStatusAndARefusedProgressReport) {
    struct Case {
        std::uint64_t total, completed;
        std::uint32_t status;
    };
    // Status is transferring only while completed is below total. For example 10/9 is
    // transferring, while 10/10, 10/12 and 0/0 give none.
    for (const Case c : {Case{10, 0, STS_TRANSFERRING}, Case{10, 9, STS_TRANSFERRING}, Case{10, 10, STS_NONE},
                         Case{10, 12, STS_NONE}, Case{0, 0, STS_NONE}}) {
        EXPECT_EQ(transferStatusFor(c.total, c.completed), c.status) << c.completed << "/" << c.total;
    }
    // Keys of no request: one ERR line, nothing printed, no property touched.
    providertest::StdoutCapture console;
    const auto mark = LogCapture::size();
    CF_CALLBACK_INFO info;
    // Only the two keys are set; connection 99 with transfer 5 belongs to no request, so the
    // filter refuses the report.
    info.ConnectionKey = 99;
    info.TransferKey = 5;
    ReportTransferProgress(L"/nowhere/file", info, 100, 50);
    EXPECT_EQ(console.text(), "");
    // The whole captured log must be exactly this single line.
    EXPECT_EQ(LogCapture::since(mark), "[ERR] CfReportProviderProgress 执行失败 ，错误代码: 8007017c\n");
}

}  // namespace
}  // namespace skyfold
