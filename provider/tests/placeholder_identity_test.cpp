// The identity format, the name check of listings and the staging names of hydrations.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "platform/text.h"
#include "provider/data_hydration.h"
#include "provider/fetch_placeholders.h"
#include "provider/placeholder_identity.h"
#include "tests/support/cloud_server.h"

namespace skyfold {
namespace {

// The identity is the id's UTF-16LE bytes followed by one two-byte NUL, so its size is 2 × (units
// + 1); L"abcde" gives 2 × 6 = 12 bytes.
TEST(PlaceholderIdentity, IsTheIdInUtf16leFollowedByOneNulUnit) {
    struct Case {
        const char* label;
        std::wstring id;
        std::string bytes;
    };
    const Case cases[] = {
        {"five characters", L"abcde", std::string("a\0b\0c\0d\0e\0\0\0", 12)},
        {"empty id", L"", std::string("\0\0", 2)},
        {"top level", L"0", std::string("0\0\0\0", 4)},
        {"outside the BMP", L"\U0001F600", std::string("\x3D\xD8\x00\xDE\0\0", 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string identity = placeholderIdentity(c.id);
        EXPECT_EQ(identity, c.bytes);
        // utf16Length counts code units, so a character outside the BMP counts as two (a surrogate
        // pair): 2 × (2 + 1) = 6 bytes.
        EXPECT_EQ(identity.size(), 2 * (utf16Length(c.id) + 1));
        // The round trip must give back exactly the original id, the empty one included.
        EXPECT_EQ(cloudIdFromIdentity(identity.data(), static_cast<std::uint32_t>(identity.size())), c.id);
    }
}

// Reading an identity stops at the first NUL unit and never reads past the length it is given.
TEST(PlaceholderIdentity, ReadingStopsAtTheNulAndNeverPassesTheLength) {
    const std::string withTail("a\0b\0\0\0z\0", 8);
    EXPECT_EQ(cloudIdFromIdentity(withTail.data(), 8), L"ab");
    // No NUL inside the reported length: only the reported bytes are read.
    const std::string unterminated("x\0y\0z\0", 6);
    // A length of 4 covers only x and y, so z is never read.
    EXPECT_EQ(cloudIdFromIdentity(unterminated.data(), 4), L"xy");
    // A null buffer gives an empty id whatever length is passed.
    EXPECT_EQ(cloudIdFromIdentity(nullptr, 10), L"");

    CF_CALLBACK_INFO info;
    EXPECT_EQ(callbackCloudId(info, L"0"), L"0");
    const std::string id = placeholderIdentity(L"123456789012");
    info.FileIdentity = id.data();
    info.FileIdentityLength = static_cast<std::uint32_t>(id.size());
    // Once the info carries an identity, the id decoded from it is returned instead of the
    // fallback.
    EXPECT_EQ(callbackCloudId(info, L"0"), L"123456789012");
    info.VolumeDosName = L"";
    info.NormalizedPath = L"/home/u/BrivonDrive/a";
    // With an empty volume name, the full path is the normalized path as it stands.
    EXPECT_EQ(callbackFullPath(info), L"/home/u/BrivonDrive/a");
}

// A listing name is accepted only as one component of 1 to 255 bytes that is not "." or ".." and
// has no slash or NUL; names that merely start with dots pass.
TEST(ListingNames, OnlyOneValidPathComponentIsAccepted) {
    struct Case {
        std::string name;
        bool accepted;
    };
    const Case cases[] = {
        {"book.epub", true},       {"我的书架", true},          {"..hidden", true},
        {std::string(255, 'a'), true}, {"", false},           {".", false},
        {"..", false},             {"a/b", false},            {"/", false},
        {std::string("a\0b", 3), false}, {std::string(256, 'a'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isSinglePathComponent(c.name), c.accepted) << '"' << c.name.substr(0, 20) << '"';
    }
}

// Staging paths differ by key and by source folder, and all of them stay inside one staging
// folder.
TEST(HydrationStaging, EveryHydrationHasItsOwnStagingFile) {
    testsupport::Sandbox box;
    const std::wstring keyA = newHydrationKey();
    const std::wstring keyB = newHydrationKey();
    // Each call returns a new key, which is what keeps two hydrations of one path apart.
    ASSERT_NE(keyA, keyB);
    const std::wstring inX = L"/r/BrivonDrive/x/same.bin";
    const std::wstring inY = L"/r/BrivonDrive/y/same.bin";
    const std::wstring a = hydrationStagingPath(inX, keyA);
    const std::wstring b = hydrationStagingPath(inY, keyB);
    const std::wstring c = hydrationStagingPath(inX, keyB);
    EXPECT_NE(a, b);
    // Same path with a different key still gives a distinct staging path.
    EXPECT_NE(a, c);
    // All inside the private staging folder, whatever the item's name.
    const std::filesystem::path folder = box.tmp() / ("skyfold-" + std::to_string(::getuid())) / "brivon_data";
    for (const auto& p : {a, b, c}) EXPECT_EQ(std::filesystem::path(wideToUtf8(p)).parent_path(), folder);
    // A name that would not fit with the key prefix still gives a valid, distinct name.
    const std::wstring longName = L"/r/" + std::wstring(255, L'n');
    const std::filesystem::path longStaging(wideToUtf8(hydrationStagingPath(longName, keyA)));
    // A name that cannot fit with the key prefix is shortened to stay within the 255-byte limit
    // for one name.
    EXPECT_LE(longStaging.filename().string().size(), 255u);
    EXPECT_EQ(longStaging.parent_path(), folder);
}

}  // namespace
}  // namespace skyfold
