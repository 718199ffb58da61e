// Name rules and pre-signed URL checks, with the clock given explicitly.
#include <gtest/gtest.h>

#include <fstream>

#include "emulator/library_setup.h"
#include "emulator/object_store.h"
#include "emulator/presigned_url.h"

namespace skyfold::emulator {
namespace {

// objectNameProblem returns an empty string for an accepted name. Non-ASCII UTF-8 and an
// upper-case extension pass. A name is refused for being empty, a slash or backslash, "..", a
// leading dot, a tab, an embedded NUL, invalid UTF-8 or a length of 256.
TEST(ObjectNameTest, AcceptsClientNamesRefusesPathTricks) {
    struct Case {
        std::string name;
        bool ok;
    };
    const Case cases[] = {
        {"0123456789abcdef0123456789abcdef_1700000000000.epub", true},
        {"0123456789abcdef0123456789abcdef_1700000000000", true},
        {"d41d8cd98f00b204e9800998ecf8427e_1.封面.JPG", true},
        {"", false},
        {"a/b", false},
        {"..", false},
        {"a..b", false},
        {"../etc/passwd", false},
        {".hidden", false},
        {"a\\b", false},
        {"tab\there", false},
        {std::string("nul\0x", 5), false},
        {"bad\xff"
         "utf8",
         false},
        {"\xed\xa0\x80surrogate", false},
        {std::string(256, 'a'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(objectNameProblem(c.name).empty(), c.ok) << "name: " << c.name;
    }
}

// Item names are looser than object names. A leading dot, an inner "..", a backslash, spaces and
// symbols all pass. An empty name, ".", "..", a slash, a newline and an overlong UTF-8 encoding
// are refused.
TEST(ItemNameTest, RulesForFileAndFolderNames) {
    struct Case {
        std::string name;
        bool ok;
    };
    const Case cases[] = {
        {"我的书架", true},  {"a & b=c.txt", true}, {".bashrc", true}, {"a..b", true}, {"a\\b", true},
        {"", false},         {".", false},          {"..", false},     {"a/b", false}, {"line\nbreak", false},
        {"\xc0\xaf", false},  // overlong "/"
    };
    for (const auto& c : cases) {
        EXPECT_EQ(itemNameProblem(c.name).empty(), c.ok) << "name: " << c.name;
    }
    // extensionOf keeps only the part after the last dot and keeps its case, so "archive.tar.gz"
    // gives ".gz". A name whose only dot is the leading one, such as ".png", has no extension.
    EXPECT_EQ(extensionOf("photo.JPG"), ".JPG");
    EXPECT_EQ(extensionOf("archive.tar.gz"), ".gz");
    EXPECT_EQ(extensionOf(".png"), "");
    EXPECT_EQ(extensionOf("README"), "");
}

// The store is built on the objects directory that the files below are written into. The inner
// block ends the store and the writer before the temporary directory is removed.
TEST(ObjectStoreTest, AbandonedUploadsAreRemovedOnlyWhenOld) {
    char pattern[] = "/tmp/skyfold-cloud-objects-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    {
        const ObjectStore store(dir / "objects");
        auto make = [&](const std::string& name, std::chrono::hours age) {
            std::ofstream(dir / "objects" / name) << "x";
            std::filesystem::last_write_time(dir / "objects" / name,
                                             std::filesystem::file_time_type::clock::now() - age);
        };
        // With a one-hour limit, only ".incoming-old" is both an upload leftover and older than
        // the limit, so the count is 1. "kept_1.pdf" is just as old but is a finished object.
        make(".incoming-old", std::chrono::hours(3));
        make(".incoming-fresh", std::chrono::hours(0));
        make("kept_1.pdf", std::chrono::hours(3));
        // A writer in progress is not touched either.
        auto writer = store.create("busy_1.txt");
        ASSERT_TRUE(writer);
        EXPECT_EQ(store.removeAbandonedUploads(std::chrono::hours(1)), 1);
        EXPECT_FALSE(std::filesystem::exists(dir / "objects" / ".incoming-old"));
        EXPECT_TRUE(std::filesystem::exists(dir / "objects" / ".incoming-fresh"));
        EXPECT_TRUE(store.find("kept_1.pdf"));
        // The open writer survived the sweep, so its four bytes still commit under the final name.
        ASSERT_TRUE(writer->write("data", 4));
        EXPECT_TRUE(writer->commit());
        EXPECT_EQ(store.size("busy_1.txt"), 4);
    }
    std::filesystem::remove_all(dir);
}

// The query value of `key` in `url`.
std::string queryValue(const std::string& url, const std::string& key) {
    // Takes the text after the first "key=" up to the next '&' or the end. For example,
    // "…&expires=1700000100&signature=ab" with key "expires" gives "1700000100". An absent key
    // gives an empty string.
    const auto start = url.find(key + "=");
    if (start == std::string::npos) return {};
    const auto end = url.find('&', start);
    return url.substr(start + key.size() + 1,
                      end == std::string::npos ? std::string::npos : end - start - key.size() - 1);
}

TEST(UrlSignerTest, BindsMethodNameUserAndExpiry) {
    const UrlSigner signer;
    const std::int64_t expires = 1700000100;
    const std::string url = signer.sign("http://127.0.0.1:1", "GET", "书 1.pdf", expires, "u1");
    // The object name is percent-encoded byte by byte, with the space as %20, and the query opens
    // with the method.
    EXPECT_EQ(url.rfind("http://127.0.0.1:1/object/%E4%B9%A6%201.pdf?method=GET&", 0), 0u) << url;
    const std::string sig = queryValue(url, "signature");
    const std::string exp = queryValue(url, "expires");
    ASSERT_EQ(exp, std::to_string(expires));

    // The check at the expiry second itself passes and one second later reports Expired, so the
    // expiry is inclusive. Changing the method, name, user or expiry text breaks the signature.
    EXPECT_EQ(signer.check("GET", "书 1.pdf", exp, "u1", sig, expires), UrlCheck::Valid);
    EXPECT_EQ(signer.check("GET", "书 1.pdf", exp, "u1", sig, expires + 1), UrlCheck::Expired);
    EXPECT_EQ(signer.check("PUT", "书 1.pdf", exp, "u1", sig, expires), UrlCheck::BadSignature);
    EXPECT_EQ(signer.check("GET", "书 2.pdf", exp, "u1", sig, expires), UrlCheck::BadSignature);
    EXPECT_EQ(signer.check("GET", "书 1.pdf", exp, "u2", sig, expires), UrlCheck::BadSignature);
    EXPECT_EQ(signer.check("GET", "书 1.pdf", std::to_string(expires + 3600), "u1", sig, expires),
              UrlCheck::BadSignature);
    // Another server's key does not verify this one's URLs.
    EXPECT_EQ(UrlSigner().check("GET", "书 1.pdf", exp, "u1", sig, expires), UrlCheck::BadSignature);
}

}  // namespace
}  // namespace skyfold::emulator
