// A listing whose service call fails or is refused: the callback reaches skyfold-cloud through
// a CloudAccess that fails the listing call on purpose and passes every other call on.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/text.h"
#include "provider/cloud_access.h"
#include "provider/placeholders.h"
#include "provider/tests/provider_fixture.h"

namespace skyfold {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using providertest::run;
using providertest::xattr;

class FailingListings final : public CloudAccess {
public:
    enum class Mode { Pass, Throw, ThrowOther, Refuse };
    explicit FailingListings(CloudApi& cloud) : real_(cloud) {}
    std::atomic<Mode> mode{Mode::Pass};
    std::atomic<int> failed{0};

    json listFolder(const std::string& folderCloudId, ListedItems& listed) override {
        switch (mode.load()) {
        case Mode::Pass: return real_.listFolder(folderCloudId, listed);
        case Mode::Throw: ++failed; throw std::runtime_error("service unreachable");
        case Mode::ThrowOther: ++failed; throw 7;
        case Mode::Refuse: ++failed; return nullptr;  // what the client gives for a refused call
        }
        return nullptr;
    }
    json getCloudBookDetail(const std::string& cloudId) override { return real_.getCloudBookDetail(cloudId); }
    json getDownloadUrl(const std::string& objectName) override { return real_.getDownloadUrl(objectName); }
    json saveFile(json record) override { return real_.saveFile(std::move(record)); }
    json saveFold(json record) override { return real_.saveFold(std::move(record)); }

private:
    CloudApiAccess real_;
};

class CloudAccessFaultsTest : public providertest::ConnectedProviderTest {
protected:
    void SetUp() override {
        ConnectedProviderTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
        access_ = std::make_unique<FailingListings>(h_->cloud());
        h_->disconnect();
        h_->bindings().cloudAccess = access_.get();
        ASSERT_EQ(h_->connect(), S_OK);
    }
    void TearDown() override {
        if (h_) h_->disconnect();
        ConnectedProviderTest::TearDown();
    }
    std::unique_ptr<FailingListings> access_;
};

// What the folder holds locally before and after a listing that fails: the same names, an
// ordinary file the listing would have converted still ordinary with its bytes, the folder
// still on demand, no task queued; the next listing that reaches the service makes it whole
// (the local bytes then move to a conflict copy, the name shows the cloud's item).
TEST_F(CloudAccessFaultsTest, FailedOrRefusedListingChangesNothingLocally) {
    struct Case {
        const char* name;
        FailingListings::Mode mode;
        bool lsFails;  // a refused listing shows what is local; a failed one fails the program
    };
    const Case cases[] = {
        {"the client throws", FailingListings::Mode::Throw, true},
        {"the client throws something else", FailingListings::Mode::ThrowOther, true},
        {"the service refuses", FailingListings::Mode::Refuse, false},
    };
    h_->server().createFile(libraryId_, "book.txt", "cloud book");
    h_->server().createFile(libraryId_, "local.txt", "cloud local");
    ASSERT_EQ(run({"ls", h_->root().string()}).exitCode, 0);
    std::ofstream(library() / "local.txt", std::ios::binary) << "local bytes";
    const std::wstring local = utf8ToWide((library() / "local.txt").string());
    ASSERT_FALSE(isPlaceholder(local));
    const std::string stateBefore = xattr(library(), "user.cloud.state");
    ASSERT_NE(stateBefore.find("on-demand"), std::string::npos) << stateBefore;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        access_->mode = c.mode;
        const int failedBefore = access_->failed.load();
        const auto ls = run({"ls", "-1", library().string()});
        EXPECT_EQ(access_->failed.load(), failedBefore + 1) << "the listing went through the injected access";
        EXPECT_EQ(ls.exitCode != 0, c.lsFails) << ls.out << ls.err;
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(library())) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"local.txt"});
        EXPECT_EQ(xattr(library(), "user.cloud.state"), stateBefore);
        EXPECT_FALSE(isPlaceholder(local));
        EXPECT_EQ(providertest::readFile(library() / "local.txt"), "local bytes");
        EXPECT_TRUE(h_->tasks().pendingTasks().empty());
    }

    access_->mode = FailingListings::Mode::Pass;
    const auto ls = run({"ls", "-1", library().string()});
    ASSERT_EQ(ls.exitCode, 0) << ls.err;
    // The cloud's local.txt takes its name; the local bytes keep a conflict copy of their own.
    std::string copy;
    for (const auto& e : fs::directory_iterator(library()))
        if (e.path().filename().string().rfind("local (冲突副本 ", 0) == 0) copy = e.path().filename().string();
    ASSERT_FALSE(copy.empty()) << ls.out;
    EXPECT_EQ(ls.out, "book.txt\n" + copy + "\nlocal.txt\n");
    EXPECT_EQ(providertest::readFile(library() / copy), "local bytes");
    EXPECT_NE(xattr(library(), "user.cloud.state").find("populated"), std::string::npos);
    EXPECT_TRUE(isPlaceholder(local));
}

}  // namespace
}  // namespace skyfold
