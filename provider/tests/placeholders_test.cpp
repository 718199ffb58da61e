// Placeholder operations on the real filter: conversion, identity updates and reading back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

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
using providertest::ProviderHarness;
using testsupport::LogCapture;

// Each test gets a fresh harness connected to the filter. When FUSE or the cloud server cannot run
// here the test is skipped, so the ASSERT on connect only fails when both are available.
class PlaceholdersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The FUSE check comes before the harness is built, because building it already creates
        // the sandbox and starts the server.
        if (auto reason = providertest::fuseUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        harness_ = std::make_unique<ProviderHarness>();
        if (!harness_->serverStarted()) GTEST_SKIP() << harness_->skipReason();
        ASSERT_EQ(harness_->connect(), S_OK);
    }
    // The provider's log, for the reader of a failure.
    void TearDown() override {
        if (HasFailure()) std::cerr << testsupport::LogCapture::all();
    }
    // An ordinary item made by this process (no callback, no identity).
    fs::path ordinaryFile(const std::string& name, const std::string& content = "local bytes") {
        const fs::path p = harness_->root() / name;
        // The temporary stream is flushed and closed at the end of this statement, so the content
        // is on disk before the path is returned.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    // The placeholder functions take wide paths, converted here from the path's UTF-8 text.
    static std::wstring wide(const fs::path& p) { return utf8ToWide(p.string()); }

    std::unique_ptr<ProviderHarness> harness_;
};

TEST_F(PlaceholdersTest, ConvertedItemsCarryTheirIdAndKeepTheirContent) {
    struct Case {
        const char* label;
        bool folder;
        std::wstring id;
        const char* state;
    };
    const Case cases[] = {
        {"file with a cloud id", false, L"65a1b2c3d4e5f60718293a4b", "placeholder in-sync hydrated"},
        // Not in the cloud yet: waiting for its upload, never shown in sync.
        {"file with an empty id", false, L"", "placeholder not-in-sync pending hydrated"},
        {"folder with a cloud id", true, L"65a1b2c3d4e5f60718293a4c", nullptr},
    };
    // n gives each case its own item ("item0", "item1", "item2"), so no case reuses a path an
    // earlier case already converted.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path p = harness_->root() / ("item" + std::to_string(n++));
        if (c.folder) fs::create_directory(p);
        else std::ofstream(p, std::ios::binary) << "kept content";
        // Checking before conversion shows that the true result after ConvertToPlaceholder is that
        // call's doing.
        EXPECT_FALSE(isPlaceholder(wide(p)));
        ConvertToPlaceholder(wide(p), c.id);
        EXPECT_TRUE(isPlaceholder(wide(p)));
        EXPECT_EQ(getPlaceholderCloudId(wide(p)), c.id);
        const std::string state = providertest::xattr(p, "user.cloud.state");
        if (c.folder) {
            // For folders only the "on-demand" part is required. Files must match the state text
            // exactly.
            EXPECT_NE(state.find("on-demand"), std::string::npos) << state;
        } else {
            EXPECT_EQ(state, c.state);
            // The content is read back by a separate cat process, since requests from this process
            // raise no callbacks.
            EXPECT_EQ(providertest::run({"cat", p.string()}).out, "kept content");
        }
        // Only the item converted without an id goes on to receive one, which must also change its
        // state to in-sync.
        if (c.id.empty()) {
            // Saved in the cloud: the id comes with the in-sync mark.
            setPlaceholderIdentity(wide(p), L"65a1b2c3d4e5f60718293a4d", harness_->rootWide());
            EXPECT_EQ(providertest::xattr(p, "user.cloud.state"), "placeholder in-sync hydrated");
        }
    }
}

// Checks the boundary of id length: ids of 12 and 49 characters read back, while an id of 50 reads
// back as "" and logs the failure.
TEST_F(PlaceholdersTest, IdsUpTo49CharactersReadBack) {
    struct Case {
        std::size_t length;
        bool readable;
    };
    for (const Case c : {Case{12, true}, Case{49, true}, Case{50, false}}) {
        SCOPED_TRACE(c.length);
        const fs::path p = ordinaryFile("id" + std::to_string(c.length));
        // An id made of c.length copies of '7'; for the 49 case that is 49 characters.
        const std::wstring id(c.length, L'7');
        ConvertToPlaceholder(wide(p), id);
        // The mark is taken after conversion so that only lines logged by the read are compared.
        const auto mark = LogCapture::size();
        EXPECT_EQ(getPlaceholderCloudId(wide(p)), c.readable ? id : L"");
        // The failure line must appear exactly when the id is unreadable, and never for the
        // readable lengths.
        EXPECT_EQ(LogCapture::since(mark).find("获取id失败，错误代码: 0x") != std::string::npos, !c.readable);
    }
}

TEST_F(PlaceholdersTest, ReadingAnIdFromANonPlaceholderOrAMissingPath) {
    const fs::path plain = ordinaryFile("plain.txt");
    auto mark = LogCapture::size();
    EXPECT_EQ(getPlaceholderCloudId(wide(plain)), L"");
    // For a plain file the read fails with a logged error that carries the filter's code.
    EXPECT_NE(LogCapture::since(mark).find("[ERR] 获取id失败，错误代码: 0x80070178"), std::string::npos)
        << LogCapture::since(mark);

    mark = LogCapture::size();
    EXPECT_EQ(getPlaceholderCloudId(wide(harness_->root() / "missing")), L"");
    // A missing path returns "" without logging anything.
    EXPECT_EQ(LogCapture::since(mark), "");
}

TEST_F(PlaceholdersTest, IdentityUpdatesAndPopulation) {
    const fs::path folder = harness_->root() / "folder";
    fs::create_directory(folder);
    // Both items start as placeholders without identity, so each id read later comes from the
    // identity calls.
    ConvertToPlaceholder(wide(folder), L"");
    const fs::path file = ordinaryFile("file.txt");
    ConvertToPlaceholder(wide(file), L"");

    // A populated folder gets population back together with its new id.
    ASSERT_EQ(providertest::run({"ls", folder.string()}).exitCode, 0);
    // Asserting that the ls really populated the folder makes the later on-demand check show that
    // setPlaceholderIdentity changed the state.
    ASSERT_NE(providertest::xattr(folder, "user.cloud.state").find("populated"), std::string::npos);
    setPlaceholderIdentity(wide(folder), L"65a1b2c3d4e5f60718293a4d", harness_->rootWide());
    EXPECT_EQ(getPlaceholderCloudId(wide(folder)), L"65a1b2c3d4e5f60718293a4d");
    EXPECT_NE(providertest::xattr(folder, "user.cloud.state").find("on-demand"), std::string::npos);

    setPlaceholderIdentity(wide(file), L"65a1b2c3d4e5f60718293a4e", harness_->rootWide());
    EXPECT_EQ(getPlaceholderCloudId(wide(file)), L"65a1b2c3d4e5f60718293a4e");

    // UpdateDirPlaceholder replaces an id the folder already has; reading back gives the newer
    // one.
    UpdateDirPlaceholder(wide(folder), L"65a1b2c3d4e5f60718293a4f");
    EXPECT_EQ(getPlaceholderCloudId(wide(folder)), L"65a1b2c3d4e5f60718293a4f");

    // The sync root itself is left alone, without a log line.
    const auto mark = LogCapture::size();
    setPlaceholderIdentity(harness_->rootWide(), L"65a1b2c3d4e5f60718293a50", harness_->rootWide());
    EXPECT_EQ(LogCapture::since(mark), "");
    // The root's id stays empty after the call, so the call neither logged nor stored anything.
    EXPECT_EQ(getPlaceholderCloudId(harness_->rootWide()), L"");
}

// None of these calls report failure to the caller, so the captured log is the only evidence
// checked.
TEST_F(PlaceholdersTest, FailuresAreLoggedNotRaised) {
    // Converting a missing item: the open fails and says why (ERROR_FILE_NOT_FOUND).
    auto mark = LogCapture::size();
    ConvertToPlaceholder(wide(harness_->root() / "nothing-here"), L"65a1b2c3d4e5f60718293a51");
    EXPECT_NE(LogCapture::since(mark).find("无法打开文件:"), std::string::npos) << LogCapture::since(mark);
    EXPECT_NE(LogCapture::since(mark).find("err code:2"), std::string::npos) << LogCapture::since(mark);

    // Updating an ordinary item: the filter refuses and the refusal is logged with its code.
    const fs::path plain = ordinaryFile("plain2.txt");
    mark = LogCapture::size();
    UpdateDirPlaceholder(wide(plain), L"65a1b2c3d4e5f60718293a52");
    EXPECT_NE(LogCapture::since(mark).find(" 失败，错误代码: 80070178"), std::string::npos) << LogCapture::since(mark);
    // The refused update leaves the file an ordinary item.
    EXPECT_FALSE(isPlaceholder(wide(plain)));
}

}  // namespace
}  // namespace skyfold
