// A service that sends what no honest one would: listings with names, sizes, counts and
// duplicates out of range, object downloads shorter or longer than the size the listing
// announced, and replies far larger than any listing. Through the real mount and
// skyfold-cloud. What must hold: nothing is made outside the listed folder, a reader gets
// the cloud's bytes or an error (never other bytes), and this process's memory stays
// bounded (peak RSS printed with each case).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>

#include "platform/text.h"
#include "provider/placeholders.h"
#include "provider/tests/provider_fixture.h"
#include "tests/support/log_capture.h"

namespace skyfold {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using providertest::run;
using providertest::xattr;
using testsupport::LogCapture;

using providertest::ListPath;

// Peak resident memory of this process (the client's filter and provider run in it), in KiB,
// since the last resetPeak().
long peakRssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

class HostileServiceTest : public providertest::ConnectedProviderTest {
protected:
    std::wstring wide(const fs::path& p) const { return utf8ToWide(p.string()); }
    void listOnce(const json& list) {
        h_->server().setFaults(ListPath, json::array({{{"code", 200}, {"data", {{"list", list}}}}}));
    }
    // Every item of the sandbox outside the sync root, to show nothing was added there.
    std::set<std::string> outsideTheRoot() {
        std::set<std::string> all;
        const fs::path top = h_->sandbox().root();
        for (auto it = fs::recursive_directory_iterator(top, fs::directory_options::skip_permission_denied);
             it != fs::recursive_directory_iterator(); ++it) {
            const fs::path p = it->path();
            if (p == h_->root() || p == h_->server().dataFolder() || p.string().find("/brivon/filter") != std::string::npos ||
                p.string().find("brivon_data") != std::string::npos || p.filename() == "log") {
                it.disable_recursion_pending();
                continue;
            }
            all.insert(p.string());
        }
        return all;
    }
};

// Names, sizes and duplicates out of range in one listing.
TEST_F(HostileServiceTest, ListingOfBadNamesSizesAndDuplicates) {
    const std::string cloudBytes = "the cloud's own bytes";
    const std::string realId = h_->server().createFile(libraryId_, "real.txt", cloudBytes)["cloudId"];
    const std::string otherId = h_->server().createFile(libraryId_, "other.txt", "other bytes")["cloudId"];
    ASSERT_EQ(run({"ls", h_->root().string()}).exitCode, 0);
    const auto before = outsideTheRoot();
    const std::int64_t tib = std::int64_t{1} << 40;
    const json list = json::array({
        {{"name", std::string("nul\0inside", 10)}, {"cloudId", "hostile-nul-000000001"}},
        {{"name", std::string(10000, 'n')}, {"cloudId", "hostile-long-00000002"}},
        {{"name", "../../escape"}, {"cloudId", "hostile-up-0000000003"}},
        {{"name", "negative.bin"}, {"cloudId", realId}, {"fileSize", -5}},
        {{"name", "huge.bin"}, {"cloudId", realId}, {"fileSize", tib}},
        {{"name", "dup.txt"}, {"cloudId", realId}, {"fileSize", cloudBytes.size()}},
        {{"name", "dup.txt"}, {"cloudId", otherId}, {"fileSize", 11}, {"fileType", 0}},
        {{"name", "same-a.txt"}, {"cloudId", realId}, {"fileSize", cloudBytes.size()}},
        {{"name", "same-b.txt"}, {"cloudId", realId}, {"fileSize", cloudBytes.size()}},
    });
    listOnce(list);
    const auto mark = LogCapture::size();
    const auto ls = run({"ls", "-la", library().string()});
    ASSERT_EQ(ls.exitCode, 0) << ls.err;
    const std::string log = LogCapture::since(mark);
    for (const char* id : {"hostile-nul-000000001", "hostile-long-00000002", "hostile-up-0000000003"})
        EXPECT_NE(log.find(std::string("跳过无效名称, cloudId:") + id), std::string::npos) << id;
    EXPECT_EQ(outsideTheRoot(), before);
    EXPECT_FALSE(fs::exists(h_->root().parent_path() / "escape"));

    const auto names = namesIn(library());
    for (const char* n : {"dup.txt", "same-a.txt", "same-b.txt", "huge.bin"}) EXPECT_TRUE(names.count(n)) << n;
    for (const auto& n : names) EXPECT_LE(n.size(), 255u) << n.size();

    // The filter refuses an entry with a negative size: it is not shown at all.
    EXPECT_FALSE(names.count("negative.bin"));
    // 1 TiB announced, 21 bytes in the cloud: the reader gets those bytes, then an error, and
    // the rest of the terabyte is failed at once, not one 400 KiB chunk after another.
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(library() / "huge.bin")), tib);
    providertest::RunResult huge;
    bool settled = false;
    std::size_t failedChunks = 0;
    {
        // Console lines of the provider; test messages wait until the capture has ended.
        providertest::StdoutCapture console;
        huge = run({"head", "-c", "4096", (library() / "huge.bin").string()});
        settled = providertest::eventually([this] { return (h_->activity().busyFlags() & HydrationActive) == 0; });
        const std::string text = console.text();
        for (auto at = text.find("Async read failed"); at != std::string::npos; at = text.find("Async read failed", at + 1))
            ++failedChunks;
    }
    EXPECT_NE(huge.exitCode, 0);
    EXPECT_EQ(cloudBytes.compare(0, huge.out.size(), huge.out), 0) << huge.out;
    EXPECT_TRUE(settled) << "the hydration was still running";
    EXPECT_LE(failedChunks, 1u) << "chunks failed one by one";

    // One "dup.txt": the first entry's, with its content.
    EXPECT_EQ(getPlaceholderCloudId(wide(library() / "dup.txt")), utf8ToWide(realId));
    EXPECT_EQ(run({"cat", (library() / "dup.txt").string()}).out, cloudBytes);
    // Two names on one id both read the same object.
    EXPECT_EQ(run({"cat", (library() / "same-a.txt").string()}).out, cloudBytes);
    EXPECT_EQ(run({"cat", (library() / "same-b.txt").string()}).out, cloudBytes);
}

// The listing announces a size; the object store sends fewer or more bytes.
TEST_F(HostileServiceTest, DownloadsShorterOrLongerThanAnnounced) {
    const std::string content = providertest::patternBytes(1000000, 5);
    const std::string id = h_->server().createFile(libraryId_, "object.bin", content)["cloudId"];
    ASSERT_EQ(run({"ls", h_->root().string()}).exitCode, 0);
    struct Case {
        const char* name;
        std::int64_t announced;
    };
    const Case cases[] = {{"longer-than-announced.bin", 400000}, {"shorter-than-announced.bin", 1500000}};
    json list = json::array();
    for (const auto& c : cases) list.push_back({{"name", c.name}, {"cloudId", id}, {"fileSize", c.announced}});
    listOnce(list);
    ASSERT_EQ(run({"ls", library().string()}).exitCode, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = library() / c.name;
        ASSERT_EQ(static_cast<std::int64_t>(fs::file_size(p)), c.announced);
        const auto cat = run({"cat", p.string()});
        // Never more than announced, never other bytes than the cloud's.
        EXPECT_LE(static_cast<std::int64_t>(cat.out.size()), c.announced);
        EXPECT_TRUE(content.compare(0, cat.out.size(), cat.out) == 0) << "other bytes reached the reader";
        if (c.announced > static_cast<std::int64_t>(content.size())) {
            EXPECT_NE(cat.exitCode, 0) << "a file announced longer than its object read as complete";
        }
    }
}

// A reply of 100 MiB is refused without being held in memory whole; 100 000 entries are
// listed whole. (The reply goes first: memory the listing leaves to the allocator would hide it.)
TEST_F(HostileServiceTest, HugeListingAndHugeReply) {
    h_->server().createFolder(libraryId_, "many");
    h_->server().createFolder(libraryId_, "big-reply");
    ASSERT_EQ(run({"ls", h_->root().string()}).exitCode, 0);
    ASSERT_EQ(run({"ls", library().string()}).exitCode, 0);

    // Every attempt of the client gets the same reply: a valid envelope padded to 100 MiB.
    json replies = json::array();
    for (int i = 0; i < 5; ++i) {
        replies.push_back({{"http_status", 200}, {"body", R"({"code":200,"data":{"list":[]}})"}, {"pad_to", 100 << 20}});
    }
    h_->server().setFaults(ListPath, replies);
    resetPeak();
    const long before = peakRssKiB();
    const auto mark = LogCapture::size();
    const auto big = run({"ls", (library() / "big-reply").string()});
    const long replyPeak = peakRssKiB();
    std::cout << "[ figures  ] 100 MiB reply (5 attempts): peak RSS " << replyPeak / 1024 << " MiB (before "
              << before / 1024 << " MiB)" << std::endl;
    EXPECT_EQ(big.exitCode, 0) << big.err;
    EXPECT_TRUE(big.out.empty()) << big.out;
    // Announced longer than the 32 MiB the client keeps of a reply, it is refused before it
    // is read (nothing measured); a reply without a length stops at 32 MiB. Read into a
    // growing buffer up to the limit it took 64-96 MiB, held whole 266 MiB.
#if defined(__SANITIZE_ADDRESS__)
    // Not checked under AddressSanitizer: its quarantine keeps freed blocks resident (up to
    // 256 MiB), so freed buffers count as held. The normal build checks it.
    std::cout << "[ figures  ] reply bound not checked under AddressSanitizer" << std::endl;
#else
    EXPECT_LT(replyPeak - before, 48L * 1024) << "KiB above the baseline: the reply was read";
#endif
    EXPECT_NE(LogCapture::since(mark).find("HTTP Error"), std::string::npos) << LogCapture::since(mark);
    // Refused, so not marked populated: the next open lists it again.
    EXPECT_EQ(xattr(library() / "big-reply", "user.cloud.state").find("populated"), std::string::npos);

    h_->server().setFaults(ListPath, json::array({{{"code", 200}, {"list_count", 100000}}}));
    resetPeak();
    const long baseline = peakRssKiB();
    const auto ls = run({"ls", "-f", (library() / "many").string()});
    ASSERT_EQ(ls.exitCode, 0) << ls.err;
    EXPECT_EQ(std::count(ls.out.begin(), ls.out.end(), '\n'), 100000 + 2);  // with "." and ".."
    const long listingPeak = peakRssKiB();
    std::cout << "[ figures  ] 100 000-entry listing: peak RSS " << listingPeak / 1024 << " MiB (before "
              << baseline / 1024 << " MiB)" << std::endl;
    EXPECT_LT(listingPeak - baseline, 512L * 1024) << "KiB above the baseline";
}

}  // namespace
}  // namespace skyfold
