/*
 * Checks how CloudItem::fromJson reads one listing entry: the defaults for absent members, 64-bit
 * sizes, the narrow rule for time members, and that a member of the wrong JSON type throws instead
 * of being defaulted.
 */
#include <gtest/gtest.h>

#include "cloud/cloud_item.h"

namespace skyfold {
namespace {

using nlohmann::json;

// Absent cloudId reads as "0", absent fileType as 1 (a file), and absent or null fileSize as 0;
// 3221225472 is above the 32-bit range, so a size narrowed to 32 bits would fail that row.
TEST(CloudItems, ListingEntryDefaultsAndSizes) {
    const struct {
        const char* name;
        json entry;
        // Aggregate in member order: cloudId, name, fileType, fileSize, then two optional times,
        // which are empty in every row.
        CloudItem expected;
    } cases[] = {
        {"all members", {{"cloudId", "17"}, {"name", "a.pdf"}, {"fileType", 1}, {"fileSize", 1234}}, {"17", "a.pdf", 1, 1234, std::nullopt, std::nullopt}},
        {"folder", {{"cloudId", "3"}, {"name", "我的书架"}, {"fileType", 0}}, {"3", "我的书架", 0, 0, std::nullopt, std::nullopt}},
        {"no cloudId is the top level", {{"name", "x"}}, {"0", "x", 1, 0, std::nullopt, std::nullopt}},
        {"no fileType is a file", {{"cloudId", "5"}}, {"5", "", 1, 0, std::nullopt, std::nullopt}},
        {"null fileSize is 0", {{"cloudId", "6"}, {"fileSize", nullptr}}, {"6", "", 1, 0, std::nullopt, std::nullopt}},
        {"3 GiB keeps all 64 bits", {{"cloudId", "7"}, {"fileSize", 3221225472LL}}, {"7", "", 1, 3221225472LL, std::nullopt, std::nullopt}},
        {"other members ignored", {{"cloudId", "8"}, {"extension", ".pdf"}, {"status", 0}}, {"8", "", 1, 0, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CloudItem item = CloudItem::fromJson(c.entry);
        EXPECT_EQ(item.cloudId, c.expected.cloudId);
        EXPECT_EQ(item.name, c.expected.name);
        EXPECT_EQ(item.fileType, c.expected.fileType);
        EXPECT_EQ(item.fileSize, c.expected.fileSize);
        EXPECT_EQ(item.lastModified, c.expected.lastModified);
        // isFolder is expected to be true exactly when fileType is 0, so only the folder row
        // expects it.
        EXPECT_EQ(item.isFolder(), c.expected.fileType == 0);
    }
}

// A time is kept only when it is a non-negative integer that fits std::int64_t:
// 9223372036854775807 passes and one more does not, while a negative, fractional, textual, null,
// boolean or object value gives nullopt and leaves the other members intact.
TEST(CloudItems, LastModifiedIsReadWhenItIsATimeAndOtherwiseAbsent) {
    const struct {
        const char* name;
        json value;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"milliseconds", 1700000000123LL, 1700000000123LL},
        {"the epoch", 0, 0},
        {"largest signed 64-bit", json(9223372036854775807LL), 9223372036854775807LL},
        {"above the signed range", json(9223372036854775808ULL), std::nullopt},
        {"negative", -5, std::nullopt},
        {"fraction", 1700000000000.5, std::nullopt},
        {"text", "1700000000000", std::nullopt},
        {"null", nullptr, std::nullopt},
        {"boolean", true, std::nullopt},
        {"object", json::object(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CloudItem item = CloudItem::fromJson({{"cloudId", "9"}, {"name", "a.txt"}, {"fileSize", 4}, {"lastModified", c.value}});
        EXPECT_EQ(item.lastModified, c.expected);
        EXPECT_EQ(item.name, "a.txt") << "the rest of the entry reads as always";
        EXPECT_EQ(item.fileSize, 4);
        // The creation time is read by the same rules.
        EXPECT_EQ(CloudItem::fromJson({{"cloudId", "9"}, {"createTime", c.value}}).createTime, c.expected);
    }
    EXPECT_EQ(CloudItem::fromJson({{"cloudId", "9"}}).lastModified, std::nullopt) << "absent";
    EXPECT_EQ(CloudItem::fromJson({{"cloudId", "9"}}).createTime, std::nullopt) << "absent";
    // From the text of a reply, as a listing arrives.
    EXPECT_EQ(CloudItem::fromJson(json::parse(R"({"lastModified": 1700000000999})")).lastModified, 1700000000999LL);
    // Twenty digits exceed even the unsigned 64-bit range, so nlohmann::json parses the figure as
    // a floating-point number, which then reads as nullopt.
    EXPECT_EQ(CloudItem::fromJson(json::parse(R"({"lastModified": 99999999999999999999})")).lastModified, std::nullopt);
}

// A member present with the wrong type, such as a numeric name or a textual fileType, is not
// defaulted: json::type_error escapes fromJson.
TEST(CloudItems, WrongMemberTypeEndsTheListing) {
    for (const json& entry : {json{{"name", 5}}, json{{"cloudId", 9}}, json{{"fileSize", "big"}}, json{{"fileType", "0"}}})
        EXPECT_THROW(CloudItem::fromJson(entry), json::type_error) << entry.dump();
}

}  // namespace
}  // namespace skyfold
