// A service reply envelope as the client reads it: the body parsed as JSON, its "code"
// taken as a number, "data" as a listing's entries; and the reply as the log gets it,
// with its credentials masked. Anything a service sends is read or refused with an
// exception the client catches (nlohmann::json::exception), never a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cloud/cloud_item.h"
#include "cloud/log_masking.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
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
