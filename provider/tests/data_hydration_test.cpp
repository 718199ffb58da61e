// Hydration end to end: cat in the mount -> filter FETCH_DATA -> OnFetchData -> detail, URL,
// download from skyfold-cloud's object store -> chunks back to the filter.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/text.h"
#include "provider/data_hydration.h"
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

using Clock = std::chrono::steady_clock;

class DataHydrationTest : public providertest::ConnectedProviderTest {
protected:
    // Downloads are staged beside the filter's store; the private temporary folder is only for
    // items outside a sync root.
    fs::path stagingFolder() const { return *filterStoreFolder(h_->root()) / "staging" / "downloads"; }
    fs::path tempStagingFolder() const {
        return h_->sandbox().tmp() / ("skyfold-" + std::to_string(::getuid())) / "brivon_data";
    }
    bool stagingEmpty() const {
        for (const fs::path& folder : {stagingFolder(), tempStagingFolder()}) {
            if (fs::exists(folder) && !fs::is_empty(folder)) return false;
        }
        return true;
    }
    // True once no download runs any more (its client released, the activity bit clear).
    bool downloadsEnded() const {
        return h_->cloud().transferClientCount() == 0 && (h_->activity().busyFlags() & HydrationActive) == 0;
    }
    // Object downloads send `after` bytes, then pause for `ms` (or until the client has gone).
    void stallDownloads(std::int64_t after, int ms) {
        h_->server().setFaults("/object/", json::array({{{"stall_after", after}, {"stall_ms", ms}}}));
    }
    // Lists the library so that its items exist as placeholders.
    void listLibrary() { ASSERT_EQ(run({"ls", library().string()}).exitCode, 0); }

};

TEST_F(DataHydrationTest, WholeFilesReadBackAsStored) {
    const std::size_t sizes[] = {0, 1024, 3 * 1024 * 1024};
    for (std::size_t size : sizes) h_->server().createFile(libraryId_, "f" + std::to_string(size), providertest::patternBytes(size, size));
    listLibrary();
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const fs::path p = library() / ("f" + std::to_string(size));
        const auto cat = run({"cat", p.string()});
        ASSERT_EQ(cat.exitCode, 0) << cat.err;
        EXPECT_EQ(cat.out.size(), size);
        EXPECT_TRUE(cat.out == providertest::patternBytes(size, size));
        if (size > 0) {
            EXPECT_NE(xattr(p, "user.cloud.state").find("hydrated"), std::string::npos);
            EXPECT_EQ(xattr(p, "user.cloud.progress"), std::to_string(size) + "/" + std::to_string(size));
            EXPECT_EQ(xattr(p, "user.cloud.transfer_status"), "0");
        }
    }
    EXPECT_TRUE(stagingEmpty());
    EXPECT_EQ(h_->cloud().transferClientCount(), 0u);
    EXPECT_EQ(h_->activity().busyFlags() & HydrationActive, 0);
    EXPECT_EQ(LogCapture::all().find("?method="), std::string::npos) << "a pre-signed URL's query reached the log";
}

TEST_F(DataHydrationTest, ReadsFailFastWhileTheServiceIsDownAndANewOpenAsksAgain) {
    h_->server().createFile(libraryId_, "away.txt", "cloud bytes");
    h_->server().createFile(libraryId_, "flaky.txt", "flaky bytes");
    listLibrary();
    const fs::path file = library() / "away.txt";

    h_->server().stop();
    const auto started = std::chrono::steady_clock::now();
    const auto down = run({"cat", file.string()});
    EXPECT_NE(down.exitCode, 0);
    EXPECT_NE(down.err.find("Input/output error"), std::string::npos) << down.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    h_->server().start();
    EXPECT_EQ(run({"cat", file.string()}).out, "cloud bytes");

    // A failed hydration holds off only the open that saw it: the next open asks again at once.
    h_->server().setFaults("/note/cloudBook/getCloudBookDetail", json::array({{{"code", 500}}}));
    EXPECT_NE(run({"cat", (library() / "flaky.txt").string()}).exitCode, 0);
    EXPECT_EQ(run({"cat", (library() / "flaky.txt").string()}).out, "flaky bytes");
}

// A short first chunk answers the reader early; the rest goes in full chunks.
TEST_F(DataHydrationTest, OneMebibyteGoesInAShortChunkThenFullChunksWithProgressBeforeEach) {
    const std::string content = providertest::patternBytes(1048576, 7);
    h_->server().createFile(libraryId_, "one.bin", content);
    listLibrary();
    providertest::StdoutCapture console;
    const auto cat = run({"cat", (library() / "one.bin").string()});
    ASSERT_EQ(cat.exitCode, 0) << cat.err;
    EXPECT_TRUE(cat.out == content);

    // The console trace, in order: progress, then the chunk it announces.
    std::istringstream lines(console.text());
    std::vector<std::string> events;
    const std::regex progress(R"(Succesfully called CfReportProviderProgress ".*one\.bin" with (\d+)/1048576)");
    const std::regex chunk(R"(Executing download for .*one\.bin, Status 00000000, priority \d+, offset ([0-9a-f]{8})`([0-9a-f]{8}) length ([0-9a-f]{8}))");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, progress)) events.push_back("progress " + m[1].str());
        else if (std::regex_search(line, m, chunk)) events.push_back("chunk " + m[2].str() + " " + m[3].str());
    }
    const std::vector<std::string> expected = {
        "progress 65536",   "chunk 00000000 00010000",
        "progress 475136",  "chunk 00010000 00064000",
        "progress 884736",  "chunk 00074000 00064000",
        "progress 1048576", "chunk 000d8000 00028000",
    };
    EXPECT_EQ(events, expected) << console.text();
    EXPECT_NE(console.text().find("Received data request from " + std::string("/usr/bin/cat")), std::string::npos)
        << console.text();
}

TEST_F(DataHydrationTest, SameNamesInDifferentFoldersHydrateAtTheSameTime) {
    const std::string x = h_->server().createFolder(libraryId_, "x");
    const std::string y = h_->server().createFolder(libraryId_, "y");
    const std::string a = providertest::patternBytes(2 * 1024 * 1024 + 5, 1);
    const std::string b = providertest::patternBytes(2 * 1024 * 1024 + 5, 2);
    h_->server().createFile(x, "same.bin", a);
    h_->server().createFile(y, "same.bin", b);
    ASSERT_EQ(run({"ls", (library() / "x").string(), (library() / "y").string()}).exitCode, 0);
    // Both object downloads are held back a little, so they overlap.
    h_->server().setFaults("/object/", json::array({{{"delay_ms", 400}}, {{"delay_ms", 400}}}));
    auto first = providertest::start({"cat", (library() / "x" / "same.bin").string()});
    auto second = providertest::start({"cat", (library() / "y" / "same.bin").string()});
    const auto ra = providertest::wait(first);
    const auto rb = providertest::wait(second);
    ASSERT_EQ(ra.exitCode, 0) << ra.err;
    ASSERT_EQ(rb.exitCode, 0) << rb.err;
    EXPECT_TRUE(ra.out == a);
    EXPECT_TRUE(rb.out == b);
    EXPECT_TRUE(stagingEmpty());
    EXPECT_EQ(h_->cloud().transferClientCount(), 0u);
    EXPECT_EQ(h_->activity().busyFlags() & HydrationActive, 0);
}

TEST_F(DataHydrationTest, AFailedDownloadFailsTheReadAndLeavesNothingBehind) {
    struct Case {
        const char* label;
        const char* path;
        json replies;
    };
    const Case cases[] = {
        {"object store error page", "/object/", json::array({{{"http_status", 500}, {"body", "oops"}}})},
        {"short body", "/object/", json::array({{{"truncate_at", 1000}}})},
        {"url is a plain string", "/common/common/getDownloadUrl",
         json::array({{{"code", 200}, {"data", {{"url", "http://127.0.0.1:1/x"}}}}})},
        {"detail without fileUrl", "/note/cloudBook/getCloudBookDetail",
         json::array({{{"code", 200}, {"data", {{"cloudId", "x"}}}}})},
    };
    // One file per case: the filter keeps a failed range failed for the readers of that request.
    const std::string content = providertest::patternBytes(600000, 3);
    for (std::size_t i = 0; i < std::size(cases); ++i) h_->server().createFile(libraryId_, "doc" + std::to_string(i), content);
    listLibrary();
    std::size_t i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path p = library() / ("doc" + std::to_string(i++));
        h_->server().setFaults(c.path, c.replies);
        const auto mark = LogCapture::size();
        const auto cat = run({"cat", p.string()});
        EXPECT_NE(cat.exitCode, 0);
        EXPECT_TRUE(cat.out.empty()) << cat.out.size() << " bytes reached the reader";
        EXPECT_NE(cat.err.find("Input/output error"), std::string::npos) << cat.err;
        EXPECT_NE(LogCapture::since(mark).find("[ERR] 请求异常: "), std::string::npos) << LogCapture::since(mark);
        EXPECT_NE(xattr(p, "user.cloud.state").find("dehydrated"), std::string::npos);
        EXPECT_TRUE(stagingEmpty());
        EXPECT_EQ(h_->cloud().transferClientCount(), 0u);
        h_->server().clearFaults();
    }
    // The detail without "fileUrl" asked for the download URL of an empty object name.
    bool emptyName = false;
    for (const auto& r : h_->requestsTo("/common/common/getDownloadUrl")) {
        if (r["params"].value("objectName", "?") == "") emptyName = true;
    }
    EXPECT_TRUE(emptyName);
}

// The chunks follow the download: a body cut short after three whole chunks has already given
// the reader those chunks, and the reader gets EIO where the bytes stop, never other bytes.
TEST_F(DataHydrationTest, ChunksReachTheReaderBeforeTheDownloadEnds) {
    const std::string content = providertest::patternBytes(3 * 1024 * 1024, 9);
    h_->server().createFile(libraryId_, "cut.bin", content);
    listLibrary();
    // A read that was not waiting when a download failed asks again; every attempt is cut.
    h_->server().setFaults("/object/", json::array({{{"truncate_at", 1000000}}, {{"truncate_at", 1000000}},
                                                    {{"truncate_at", 1000000}}}));
    const auto mark = LogCapture::size();
    const fs::path p = library() / "cut.bin";
    const auto cat = run({"cat", p.string()});
    EXPECT_NE(cat.exitCode, 0);
    EXPECT_NE(cat.err.find("Input/output error"), std::string::npos) << cat.err;
    EXPECT_EQ(cat.out.size(), FirstChunkSize + 2u * ChunkSize);
    EXPECT_TRUE(cat.out == content.substr(0, cat.out.size())) << "the delivered bytes differ from the object's";
    EXPECT_NE(LogCapture::since(mark).find("[ERR] 请求异常: "), std::string::npos) << LogCapture::since(mark);
    EXPECT_EQ(xattr(p, "user.cloud.state"), "placeholder in-sync partial");
    EXPECT_TRUE(stagingEmpty());
    EXPECT_EQ(h_->cloud().transferClientCount(), 0u);
    EXPECT_EQ(h_->activity().busyFlags() & HydrationActive, 0);
    h_->server().clearFaults();
}

// A reader's first bytes go as soon as the first chunk is in, while the object store still
// holds back the rest: the download pauses right after the first 64 KiB, and `head` returns
// with the right bytes while that download is still running.
TEST_F(DataHydrationTest, FirstBytesReachTheReaderWhileTheRestOfTheChunkIsHeldBack) {
    const std::string content = providertest::patternBytes(3 * 1024 * 1024, 13);
    h_->server().createFile(libraryId_, "slow.bin", content);
    listLibrary();
    const fs::path p = library() / "slow.bin";
    stallDownloads(64 * 1024, 8000);
    for (const char* count : {"-c1", "-c4096"}) {
        SCOPED_TRACE(count);
        const auto head = run({"head", count, p.string()});
        ASSERT_EQ(head.exitCode, 0) << head.err;
        EXPECT_TRUE(head.out == content.substr(0, head.out.size()));
        EXPECT_EQ(head.out.size(), std::string(count) == "-c1" ? 1u : 4096u);
        EXPECT_GT(h_->cloud().transferClientCount(), 0u) << "the reader waited for the held-back bytes";
    }
    const auto cat = run({"cat", p.string()});
    ASSERT_EQ(cat.exitCode, 0) << cat.err;
    EXPECT_TRUE(cat.out == content);
}

}  // namespace
}  // namespace skyfold

namespace skyfold {
namespace {

// What a program writes while the file's download runs is the file's content: the rest of
// the transfer is dropped, never written over it or after it.
TEST_F(DataHydrationTest, ContentChangedDuringADownloadIsNeverOverwritten) {
    const std::string content = providertest::patternBytes(3 * 1024 * 1024, 11);
    std::string patched = content;
    patched.replace(10, 2, "XY");
    struct Case {
        const char* label;
        const char* script;  // $0 is the file
        std::string expected;
    };
    const Case cases[] = {
        {"overwritten", "printf 'new\\n' > \"$0\"", "new\n"},
        {"truncated to nothing", "truncate -s 0 \"$0\"", ""},
        {"patched in place (waits for the download)", "printf XY | dd of=\"$0\" bs=1 seek=10 conv=notrunc status=none",
         patched},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) h_->server().createFile(libraryId_, "w" + std::to_string(i), content);
    listLibrary();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.label);
        const fs::path p = library() / ("w" + std::to_string(i));
        stallDownloads(1024 * 1024, 2000);
        ASSERT_EQ(run({"head", "-c100", p.string()}).out, content.substr(0, 100));
        const auto change = run({"sh", "-c", c.script, p.string()});
        ASSERT_EQ(change.exitCode, 0) << change.err;
        ASSERT_TRUE(providertest::eventually([&] { return downloadsEnded(); }, std::chrono::seconds(20)));
        const auto cat = run({"cat", p.string()});
        EXPECT_EQ(cat.exitCode, 0) << cat.err;
        EXPECT_EQ(cat.out.size(), c.expected.size());
        EXPECT_TRUE(cat.out == c.expected);
        EXPECT_EQ(xattr(p, "user.cloud.state"), "placeholder not-in-sync hydrated");
        EXPECT_TRUE(stagingEmpty());
        h_->server().clearFaults();
    }
}

// A stop does not wait for the downloads that run: they are cancelled, their clients
// released, and the readers get EIO.
TEST_F(DataHydrationTest, AStopCancelsTheRunningDownload) {
    const std::string content = providertest::patternBytes(3 * 1024 * 1024, 12);
    h_->server().createFile(libraryId_, "slow.bin", content);
    listLibrary();
    const fs::path p = library() / "slow.bin";
    stallDownloads(1024 * 1024, 120000);  // two minutes
    auto reader = providertest::start({"cat", p.string()});
    ASSERT_TRUE(providertest::eventually([&] { return !xattr(p, "user.cloud.progress").empty(); }));
    const auto began = Clock::now();
    h_->disconnect();
    const auto took = Clock::now() - began;
    EXPECT_LT(took, std::chrono::seconds(15)) << "the stop waited for the download";
    const auto cat = providertest::wait(reader);
    EXPECT_NE(cat.exitCode, 0);
    EXPECT_LT(cat.out.size(), content.size());
    EXPECT_TRUE(downloadsEnded());
    EXPECT_TRUE(stagingEmpty());
}

// A store that cannot take the downloaded bytes (a full disk) fails the read at once instead
// of leaving the reader to wait for the time-out, and the record keeps only what was stored.
TEST_F(DataHydrationTest, AFullStoreFailsTheReadAtOnce) {
    // The store gets a small file system of its own: the staged download fits, the content
    // beside it does not.
    h_->disconnect();
    const fs::path store = *filterStoreFolder(h_->root());
    fs::remove_all(store);
    fs::create_directories(store);
    if (::mount("tmpfs", store.c_str(), "tmpfs", 0, "size=3m,mode=0700") != 0) {
        GTEST_SKIP() << "cannot mount a small file system for the store: " << std::strerror(errno);
    }
    struct Unmount {
        fs::path path;
        ProviderHarness& h;
        ~Unmount() {
            h.disconnect();
            ::umount2(path.c_str(), MNT_DETACH);
        }
    } unmount{store, *h_};
    ASSERT_EQ(h_->connect(), S_OK);
    const std::string content = providertest::patternBytes(4 * 1024 * 1024, 13);
    h_->server().createFile(libraryId_, "big.bin", content);
    ASSERT_EQ(run({"ls", h_->root().string()}).exitCode, 0);
    listLibrary();
    const fs::path p = library() / "big.bin";
    stallDownloads(2 * 1024 * 1024, 120000);
    const auto mark = LogCapture::size();
    const auto began = Clock::now();
    const auto cat = run({"cat", p.string()});
    const auto took = Clock::now() - began;
    EXPECT_NE(cat.exitCode, 0);
    EXPECT_NE(cat.err.find("Input/output error"), std::string::npos) << cat.err;
    EXPECT_TRUE(cat.out == content.substr(0, cat.out.size())) << "the delivered bytes differ from the object's";
    EXPECT_LT(took, std::chrono::seconds(15)) << "the reader waited for the stalled download";
    EXPECT_EQ(xattr(p, "user.cloud.state"), "placeholder in-sync partial");
    const std::string log = LogCapture::since(mark);
    EXPECT_NE(log.find("tempSaveFilePath= " + stagingFolder().string() + "/"), std::string::npos) << log;
    // The filter logs the full store as it fails the transfer; the reader may see its EIO first.
    EXPECT_TRUE(providertest::eventually(
        [&] { return LogCapture::since(mark).find("No space left on device") != std::string::npos; }))
        << LogCapture::since(mark);
    EXPECT_TRUE(providertest::eventually([&] { return downloadsEnded(); }));
    EXPECT_TRUE(stagingEmpty());
}

}  // namespace
}  // namespace skyfold
