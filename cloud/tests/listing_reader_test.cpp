/*
 * Checks that parseListingReply, which fills a ListedItems from the data.list array of a reply,
 * reads exactly what a full nlohmann parse followed by CloudItem::fromJson on each element would.
 * The reference is parsedWhole, which parses the whole body and then empties the list, because
 * parseListingReply returns the reply without its listing. Each case compares the returned reply,
 * the item names in order, each item's fields and whether any element was refused. Bodies that are
 * not JSON must throw json::parse_error, as a full parse does.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/listing_reader.h"

namespace skyfold {
namespace {

using nlohmann::json;

// What parsing the whole reply gives: the reply with the listing's array emptied, and the
// entries CloudItem::fromJson makes of its elements (whether one of them is refused).
struct Expected {
    // The whole reply as parsed, with data.list replaced by an empty array once its elements are
    // read; it is left untouched when there is no object-valued data holding an array-valued list.
    json reply;
    // One entry per element that fromJson accepted, in element order; refused elements leave no
    // gap.
    std::vector<CloudItem> items;
    // Set when fromJson throws for any element; the other elements are still read.
    bool malformed = false;
};
// Walks reply, then data, then list, and returns early with no items whenever a level is missing
// or of the wrong type, as in the cases with a list outside data, data as an array, or a top-level
// array.
Expected parsedWhole(const std::string& body) {
    Expected e;
    e.reply = json::parse(body);
    if (!e.reply.is_object()) return e;
    auto data = e.reply.find("data");
    if (data == e.reply.end() || !data->is_object()) return e;
    auto list = data->find("list");
    if (list == data->end() || !list->is_array()) return e;
    for (const json& element : *list) {
        try {
            e.items.push_back(CloudItem::fromJson(element));
        } catch (const json::exception&) {
            e.malformed = true;
        }
    }
    *list = json::array();
    return e;
}

// With duplicate keys the reference parse keeps the last one, so the cases expect the last data or
// list to count, even when it has no usable listing. The largest number is 2^64 - 1, the top of
// the unsigned 64-bit range.
TEST(ListingReader, ReadsTheListingAsParsingTheWholeReplyWould) {
    const struct {
        const char* what;
        const char* body;
        std::vector<std::string> names;  // of the entries read, in order
        bool malformed;
    } cases[] = {
        {"a listing",
         R"({"code":200,"data":{"list":[{"cloudId":"1","name":"a","fileSize":5,"lastModified":7},{"cloudId":"2","name":"b","fileType":0}]}})",
         {"a", "b"}, false},
        {"members before and after the listing",
         R"({"data":{"total":2,"list":[{"name":"a"}],"more":[1,{"list":[9]}]},"code":200,"msg":"ok"})", {"a"}, false},
        {"an empty listing", R"({"code":200,"data":{"list":[]}})", {}, false},
        {"elements holding arrays, objects and a list of their own",
         R"({"code":200,"data":{"list":[{"name":"a","tags":[1,[2,{"x":null}]],"o":{"list":[{"name":"inner"}]}},{"name":"b"}]}})",
         {"a", "b"}, false},
        {"a list that is not an array", R"({"code":200,"data":{"list":{"name":"a"}}})", {}, false},
        {"a list outside data", R"({"code":200,"list":[{"name":"a"}],"data":{"inner":{"list":[{"name":"b"}]}}})", {}, false},
        {"data that is an array", R"({"code":200,"data":[[{"name":"a"}]]})", {}, false},
        {"a reply that is not an object", R"([{"data":{"list":[{"name":"a"}]}}])", {}, false},
        {"data given twice: the last counts", R"({"data":{"list":[{"name":"a"}]},"data":{"list":[{"name":"b"}]}})", {"b"},
         false},
        {"data given twice, the last without a listing", R"({"data":{"list":[{"name":"a"}]},"data":{"x":1}})", {}, false},
        {"list given twice: the last counts", R"({"data":{"list":[{"name":"a"}],"list":[{"name":"b"},{"name":"c"}]}})",
         {"b", "c"}, false},
        {"list given twice, the last no array", R"({"data":{"list":[{"name":"a"}],"list":5}})", {}, false},
        {"an element of the wrong type", R"({"data":{"list":[{"name":"a"},7,{"name":"c"}]}})", {"a", "c"}, true},
        {"a member of the wrong type", R"({"data":{"list":[{"name":["x"]},{"name":"b"}]}})", {"b"}, true},
        {"numbers of every kind", R"({"data":{"list":[{"name":"a","fileSize":-1,"lastModified":1.5},{"name":"b","fileSize":18446744073709551615}]}})",
         {"a", "b"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ListedItems listed;
        // A leftover item must be gone afterwards, so parseListingReply has to clear items before
        // reading rather than append to them.
        listed.items.push_back(CloudItem{});  // what a reader left before is dropped
        const json reply = parseListingReply(c.body, listed);
        const Expected whole = parsedWhole(c.body);
        EXPECT_EQ(reply, whole.reply);
        // malformed is text, so a refusal shows as a non-empty message, which is also printed when
        // the check fails.
        EXPECT_EQ(!listed.malformed.empty(), c.malformed) << listed.malformed;
        EXPECT_EQ(whole.malformed, c.malformed);
        std::vector<std::string> names;
        for (const auto& item : listed.items) names.push_back(item.name);
        EXPECT_EQ(names, c.names);
        // ASSERT rather than EXPECT, so the indexed loop below never reads past the end of
        // listed.items.
        ASSERT_EQ(listed.items.size(), whole.items.size());
        for (std::size_t i = 0; i < whole.items.size(); ++i) {
            EXPECT_EQ(listed.items[i].cloudId, whole.items[i].cloudId);
            EXPECT_EQ(listed.items[i].name, whole.items[i].name);
            EXPECT_EQ(listed.items[i].fileType, whole.items[i].fileType);
            EXPECT_EQ(listed.items[i].fileSize, whole.items[i].fileSize);
            EXPECT_EQ(listed.items[i].lastModified, whole.items[i].lastModified);
        }
    }
}

TEST(ListingReader, ABodyThatIsNotJsonThrowsAsParsingDoes) {
    // The bodies are empty, cut off inside the array, HTML, and valid JSON followed by trailing
    // text; the last checks that the reader does not stop once the object closes.
    for (const char* body : {"", R"({"code":200,"data":{"list":[{"name":"a"},)", "<html>maintenance</html>",
                             R"({"data":{"list":[]}} trailing)"}) {
        SCOPED_TRACE(body);
        ListedItems listed;
        EXPECT_THROW(parseListingReply(body, listed), json::parse_error);
        // Guards the table itself: each body must really be rejected by a full parse.
        EXPECT_FALSE(json::accept(body)) << "not a case of a body that is not JSON";
    }
}

}  // namespace
}  // namespace skyfold
