/*
 * Tests the digest, nonce, clock and naming helpers: MD5 and SHA-256 of strings and files,
 * per-call nonces, the millisecond clock, which names count as images, and the object name and
 * storage folder built from a file's MD5, a time and its extension.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "cloud/hashing.h"
#include "cloud/object_storage.h"
#include "platform/text.h"

namespace skyfold {
namespace {

namespace fs = std::filesystem;

// A private folder per test, removed afterwards.
class TempDir {
public:
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so tmpl holds the real
    // path; on failure it throws before path_ is set.
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "skyfold-cloud-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(Digests, KnownAnswers) {
    const struct {
        std::string input;
        const char* md5;
        const char* sha256;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6",
         "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(md5Hex(c.input), c.md5) << c.input;
        EXPECT_EQ(sha256Hex(c.input), c.sha256) << c.input;
    }
}

TEST(Digests, FileMd5) {
    TempDir dir;
    const fs::path empty = dir.path() / "empty";
    std::ofstream(empty).close();
    EXPECT_EQ(fileMd5Hex(empty), L"d41d8cd98f00b204e9800998ecf8427e");

    // Longer than one 4096-byte chunk, so chunk joins count.
    const fs::path big = dir.path() / "big.bin";
    std::string content;
    // Each byte is the low byte of i * 7, which gives a non-text pattern; 10000 bytes make two
    // full 4096-byte chunks and a 1808-byte tail.
    for (int i = 0; i < 10000; ++i) content.push_back(static_cast<char>(i * 7));
    std::ofstream(big, std::ios::binary) << content;
    const std::string expected = md5Hex(content);
    // fileMd5Hex returns a wide string, so the narrow hex digits from md5Hex are widened one by
    // one to compare.
    EXPECT_EQ(fileMd5Hex(big), std::wstring(expected.begin(), expected.end()));

    try {
        fileMd5Hex(dir.path() / "missing");
        FAIL() << "no error for a missing file";
    } catch (const std::runtime_error& e) {
        // A missing file throws std::runtime_error with exactly this message; it does not yield an
        // empty digest.
        EXPECT_STREQ(e.what(), "无法打开文件");
    }
}

TEST(Nonce, FreshHexEachCall) {
    const std::regex hex32("[0-9a-f]{32}");
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        // The same timestamp each time: four distinct results show the nonce is not derived from
        // the timestamp alone.
        std::string nonce = buildNonce("1706692200123");
        EXPECT_TRUE(std::regex_match(nonce, hex32)) << nonce;
        seen.insert(nonce);
    }
    EXPECT_EQ(seen.size(), 4u) << "nonces built for the same millisecond repeat";
}

TEST(Clock, MillisecondsSinceEpoch) {
    const std::int64_t now = currentTimeMillis();
    EXPECT_GT(now, 1'600'000'000'000);  // after September 2020: milliseconds, not seconds
    EXPECT_LT(now, 4'000'000'000'000);
}

TEST(ImageNames, Table) {
    // The extension after the last dot of the last component decides, in any letter case, with
    // either slash as a separator; a bare ".png" or a trailing dot is no image, and "tif" is not
    // in the list.
    const std::pair<const char*, bool> cases[] = {
        {"photo.jpg", true},        {"photo.JPG", true},       {"scan.Jpeg", true},
        {"a.png", true},            {"a.bmp", true},           {"a.gif", true},
        {"a.webp", true},           {"a.tiff", true},          {"a.tif", false},
        {"noextension", false},     {"ends.with.dot.", false}, {".png", false},
        {"dir.png/readme", false},  {"dir\\sub\\x.PNG", true}, {"x.png:stream", true},
        {"archive.png.zip", false}, {"..", false},             {"", false},
    };
    for (const auto& [name, image] : cases) EXPECT_EQ(isImageFile(name), image) << name;
}

TEST(ObjectNames, HashTimeAndExtension) {
    TempDir dir;
    const fs::path file = dir.path() / "Holiday.JPG";
    std::ofstream(file, std::ios::binary) << "The quick brown fox jumps over the lazy dog";
    const std::string name = objectNameFor(utf8ToWide(file.string()), 1706692200123);
    // The name is the content MD5, an underscore, the millisecond time, then the extension with
    // its case kept; storageDirFor sends image names to "image".
    EXPECT_EQ(name, "9e107d9d372bb6826bd81d3542a419d6_1706692200123.JPG");
    EXPECT_EQ(storageDirFor(name), "image");

    const fs::path plain = dir.path() / "README";
    std::ofstream(plain).close();
    const std::string bare = objectNameFor(utf8ToWide(plain.string()), 42);
    // Without an extension nothing follows the time, and a name that is not an image goes to
    // "attachment".
    EXPECT_EQ(bare, "d41d8cd98f00b204e9800998ecf8427e_42");
    EXPECT_EQ(storageDirFor(bare), "attachment");
}

}  // namespace
}  // namespace skyfold
