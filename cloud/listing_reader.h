// A service reply whose "data" holds a folder listing, read without building the listing as
// JSON: each element of "data"."list" is turned into a CloudItem as soon as it has been read,
// and only that element is held as JSON meanwhile. A listing of 100 000 entries as JSON
// takes several times the memory of its reply body; as CloudItems it takes about as much.
//
// The result is the reply exactly as nlohmann::json::parse gives it, but for the listing's
// array, which is left empty (its elements are in ListedItems). A member that occurs twice
// counts once, the last one, as in the parsed reply. Only an array at "data"."list" is read
// this way: a "list" of another type, or elsewhere in the reply, stays in the result.
//
// Reentrant; throws what nlohmann::json::parse throws for a body that is not JSON.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/cloud_item.h"

namespace skyfold {

struct ListedItems {
    std::vector<CloudItem> items;
    // What CloudItem::fromJson raised for the first element that is not a listing entry;
    // "" when every element was one. Such a listing is not to be used.
    std::string malformed;
};

nlohmann::json parseListingReply(std::string_view body, ListedItems& listed);

}  // namespace skyfold
