// The filter on a real FUSE mount, driven by real programs (cat, ls, mv, rm, setfattr) in
// other processes, against the small provider of filter_fixture.h.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "platform/cloudfiles/cloud_files.h"
#include "platform/cloudfiles/tests/filter_fixture.h"
#include "platform/text.h"

namespace skyfold::testing {
namespace {

// Takes the low 8 bits of each mt19937 draw, so one seed always gives the same bytes, which may
// include NUL and any other byte value a text-only path would mangle.
std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

class FilterTest : public ::testing::Test {
protected:
    // The provider's staging folder lies inside the sandbox folder, so the sandbox must exist
    // first; the shortened 20 s callback timeout lets a stuck callback fail the test sooner.
    void SetUp() override {
        std::string reason = fuseUnavailableReason();
        if (!reason.empty()) GTEST_SKIP() << "FUSE is not usable here: " << reason;
        sandbox_ = std::make_unique<Sandbox>();
        provider_ = std::make_unique<TestProvider>(sandbox_->dir() / "staging");
        setCallbackTimeout(std::chrono::seconds(20));
    }
    // Tears down in reverse order of creation, then resets the listener and callback timeout,
    // which are set through free functions, so they do not reach the next test.
    void TearDown() override {
        provider_.reset();
        sandbox_.reset();
        setFolderCreatedListener({});
        setCallbackTimeout(std::chrono::seconds(60));
    }
    std::filesystem::path root() const { return sandbox_->root(); }
    std::string at(const std::string& rel) const { return (root() / rel).string(); }
    void connect() { ASSERT_EQ(provider_->connect(root()), S_OK); }

    std::unique_ptr<Sandbox> sandbox_;
    std::unique_ptr<TestProvider> provider_;
};

// Expects one FETCH_PLACEHOLDERS for the first listing, none for a later one, and another only
// after the root is updated with CF_UPDATE_FLAG_ENABLE_ON_DEMAND_POPULATION.
TEST_F(FilterTest, ListingPopulatesOnceUntilPopulationIsEnabledAgain) {
    provider_->addItem(L"0", {L"我的书架", L"folder-id-0001", true, ""});
    provider_->addItem(L"0", {L"a.txt", L"file-id-000001", false, "hello"});
    std::vector<std::filesystem::path> created;
    std::mutex createdMu;
    // The listener may run on a thread other than the test's, so every access to `created` takes
    // createdMu.
    setFolderCreatedListener([&](const std::filesystem::path& p) {
        std::lock_guard lock(createdMu);
        created.push_back(p);
    });
    connect();

    RunResult ls = run({"ls", "-1", root().string()});
    ASSERT_EQ(ls.exitCode, 0) << ls.err;
    EXPECT_EQ(ls.out, "a.txt\n我的书架\n");
    ASSERT_EQ(provider_->count(CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS), 1u);
    Event e = provider_->events().front();
    EXPECT_EQ(e.path, utf8ToWide(root().string()));
    EXPECT_EQ(e.identity, L"<none>");
    // The requesting image is the ls process run for the test, not the test binary itself.
    EXPECT_NE(e.imagePath.find(L"ls"), std::wstring::npos);
    {
        std::lock_guard lock(createdMu);
        EXPECT_EQ(created, std::vector<std::filesystem::path>{root() / "我的书架"});
    }
    EXPECT_EQ(readXattr(at("a.txt"), "user.cloud.state"), "placeholder in-sync dehydrated");
    EXPECT_EQ(readXattr(at("a.txt"), "user.cloud.id"), "file-id-000001");
    EXPECT_EQ(readXattr(at("我的书架"), "user.cloud.state"), "placeholder not-in-sync on-demand");
    // A dehydrated placeholder still reports the size of its content: "hello" gives 5.
    EXPECT_EQ(std::filesystem::file_size(at("a.txt")), 5u);

    ASSERT_EQ(run({"ls", "-l", root().string()}).exitCode, 0);
    EXPECT_EQ(provider_->count(CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS), 1u) << "a populated folder is not asked for again";

    // FILE_FLAG_BACKUP_SEMANTICS is what allows a folder to be opened as a handle.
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
    // The entries of the second fetch are already on disk, so each one is answered with
    // ERROR_ALREADY_EXISTS.
    for (HRESULT r : provider_->entryResults()) EXPECT_EQ(r, hresultFromWin32(ERROR_ALREADY_EXISTS));
}

// 1048576 + 1000 = 1049576 bytes; all of them are expected to arrive through a single FETCH_DATA
// covering offset 0 and the whole length.
TEST_F(FilterTest, ReadOfDehydratedFileReturnsExactlyTheTransferredBytesInChunks) {
    const std::string content = randomBytes(1048576 + 1000, 7);
    provider_->addItem(L"0", {L"book.pdf", L"file-id-000002", false, content});
    connect();

    RunResult cat = run({"cat", at("book.pdf")});
    ASSERT_EQ(cat.exitCode, 0) << cat.err;
    EXPECT_TRUE(cat.out == content) << "content differs; got " << cat.out.size() << " bytes";
    ASSERT_EQ(provider_->count(CF_CALLBACK_TYPE_FETCH_DATA), 1u);
    for (const Event& e : provider_->events()) {
        if (e.type != CF_CALLBACK_TYPE_FETCH_DATA) continue;
        EXPECT_EQ(e.offset, 0);
        EXPECT_EQ(e.length, static_cast<std::int64_t>(content.size()));
        EXPECT_EQ(e.identity, L"file-id-000002");
        EXPECT_EQ(e.path, utf8ToWide(at("book.pdf")));
        // The fetch is raised by cat in its own process, so its process id must differ from the
        // test's.
        EXPECT_NE(e.processId, static_cast<std::uint32_t>(getpid()));
    }
    EXPECT_TRUE(provider_->completionsOnCallbackThread());
    // For this content the progress attribute reads "1049576/1049576".
    EXPECT_EQ(readXattr(at("book.pdf"), "user.cloud.progress"), std::to_string(content.size()) + "/" + std::to_string(content.size()));
    EXPECT_EQ(readXattr(at("book.pdf"), "user.cloud.transfer_status"), "0");
    EXPECT_EQ(readXattr(at("book.pdf"), "user.cloud.state"), "placeholder in-sync hydrated");

    RunResult again = run({"cat", at("book.pdf")});
    EXPECT_TRUE(again.out == content);
    EXPECT_EQ(provider_->count(CF_CALLBACK_TYPE_FETCH_DATA), 1u) << "a hydrated file raises no new FETCH_DATA";
}

}  // namespace
}  // namespace skyfold::testing
