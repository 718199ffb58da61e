#include <gtest/gtest.h>

#include "cloud/cloud_item.h"

namespace skyfold {
namespace {

using nlohmann::json;

TEST(CloudItems, ListingEntryDefaultsAndSizes) {
    const struct {
        const char* name;
        json entry;
        CloudItem expected;
    } cases[] = {
        {"all members", {{"cloudId", "17"}, {"name", "a.pdf"}, {"fileType", 1}, {"fileSize", 1234}}, {"17", "a.pdf", 1, 1234}},
        {"folder", {{"cloudId", "3"}, {"name", "我的书架"}, {"fileType", 0}}, {"3", "我的书架", 0, 0}},
        {"no cloudId is the top level", {{"name", "x"}}, {"0", "x", 1, 0}},
        {"no fileType is a file", {{"cloudId", "5"}}, {"5", "", 1, 0}},
        {"null fileSize is 0", {{"cloudId", "6"}, {"fileSize", nullptr}}, {"6", "", 1, 0}},
        {"3 GiB keeps all 64 bits", {{"cloudId", "7"}, {"fileSize", 3221225472LL}}, {"7", "", 1, 3221225472LL}},
        {"other members ignored", {{"cloudId", "8"}, {"extension", ".pdf"}, {"status", 0}}, {"8", "", 1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CloudItem item = CloudItem::fromJson(c.entry);
        EXPECT_EQ(item.cloudId, c.expected.cloudId);
        EXPECT_EQ(item.name, c.expected.name);
        EXPECT_EQ(item.fileType, c.expected.fileType);
        EXPECT_EQ(item.fileSize, c.expected.fileSize);
        EXPECT_EQ(item.isFolder(), c.expected.fileType == 0);
    }
}

TEST(CloudItems, WrongMemberTypeEndsTheListing) {
    for (const json& entry : {json{{"name", 5}}, json{{"cloudId", 9}}, json{{"fileSize", "big"}}, json{{"fileType", "0"}}})
        EXPECT_THROW(CloudItem::fromJson(entry), json::type_error) << entry.dump();
}

}  // namespace
}  // namespace skyfold
