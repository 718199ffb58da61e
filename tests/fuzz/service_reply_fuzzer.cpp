// A service reply envelope as the client reads it: the body parsed as JSON, its "code"
// taken as a number, "data" as a listing's entries; and the reply as the log gets it,
// with its credentials masked. Anything a service sends is read or refused with an
// exception the client catches (nlohmann::json::exception), never a fault. A listing read
// element by element (parseListingReply) gives what parsing the whole reply gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/cloud_item.h"
#include "cloud/listing_reader.h"
#include "cloud/log_masking.h"

namespace {

bool sameItem(const skyfold::CloudItem& a, const skyfold::CloudItem& b) {
    return a.cloudId == b.cloudId && a.name == b.name && a.fileType == b.fileType && a.fileSize == b.fileSize &&
           a.lastModified == b.lastModified;
}

// The reader against the whole parse: same reply (its listing emptied), same entries, the
// same elements refused, and a throw for the same bodies.
void compareWithListingReader(std::string_view body) {
    nlohmann::json whole;
    bool parsed = true;
    try {
        whole = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception&) {
        parsed = false;
    }
    skyfold::ListedItems listed;
    nlohmann::json reply;
    try {
        reply = skyfold::parseListingReply(body, listed);
    } catch (const nlohmann::json::exception&) {
        if (parsed) std::abort();
        return;
    }
    if (!parsed) std::abort();
    std::vector<skyfold::CloudItem> items;
    bool malformed = false;
    if (whole.is_object() && whole.contains("data") && whole["data"].is_object() && whole["data"].contains("list") &&
        whole["data"]["list"].is_array()) {
        for (const auto& element : whole["data"]["list"]) {
            try {
                items.push_back(skyfold::CloudItem::fromJson(element));
            } catch (const nlohmann::json::exception&) {
                malformed = true;
            }
        }
        whole["data"]["list"] = nlohmann::json::array();
    }
    if (reply != whole || malformed == listed.malformed.empty() || items.size() != listed.items.size()) std::abort();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!sameItem(items[i], listed.items[i])) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    compareWithListingReader(body);
    (void)skyfold::maskTokensInReply(body);
    (void)skyfold::maskTokensInForm(body);
    try {
        nlohmann::json reply = nlohmann::json::parse(body);
        const int code = reply.at("code").get<int>();
        if (code != 200) return 0;
        auto it = reply.find("data");
        if (it == reply.end()) return 0;
        const nlohmann::json& payload = *it;
        (void)payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (payload.is_object() && payload.contains("list") && payload["list"].is_array()) {
            for (const auto& element : payload["list"]) (void)skyfold::CloudItem::fromJson(element);
        }
        if (payload.is_object() && payload.contains("url")) (void)skyfold::urlWithoutQuery(payload["url"].get<std::string>());
    } catch (const nlohmann::json::exception&) {
    }
    return 0;
}
