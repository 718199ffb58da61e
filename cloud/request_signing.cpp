/*
 * Builds signed request bodies: canonicalJson sorts object keys at every depth, toQueryString
 * flattens the top level into key=value pairs, and signPayload hashes that text with the secret
 * appended, then serialises again with "sign" among the members. The hashed text and the sent one
 * come from the same toQueryString, so changing its format changes every signature.
 */
#include "cloud/request_signing.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "cloud/hashing.h"

namespace skyfold {

nlohmann::json canonicalJson(const nlohmann::json& value) {
    if (value.is_object()) {
        // std::map over std::string orders keys by unsigned byte comparison.
        std::map<std::string, nlohmann::json> sorted;
        for (auto it = value.begin(); it != value.end(); ++it) sorted.emplace(it.key(), canonicalJson(it.value()));
        nlohmann::json out = nlohmann::json::object();
        for (auto& [key, member] : sorted) out[key] = std::move(member);
        return out;
    }
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& element : value) out.push_back(canonicalJson(element));
        return out;
    }
    return value;
}

std::string toQueryString(const nlohmann::json& object) {
    const nlohmann::json sorted = canonicalJson(object);
    std::string out;
    for (auto it = sorted.begin(); it != sorted.end(); ++it) {
        if (!out.empty()) out.push_back('&');
        out += it.key();
        out.push_back('=');
        // Non-string values are dumped compact with keys already sorted: {"b":[1],"a":"x y"} gives
        // "a=x y&b=[1]".
        out += it.value().is_string() ? it.value().get_ref<const std::string&>() : it.value().dump();
    }
    return out;
}

std::string signPayload(nlohmann::json payload, std::string_view appSecret, const std::string& timestamp,
                        const std::string& nonce) {
    // Null becomes an empty object; any other non-object makes the operator[] calls below throw.
    if (payload.is_null()) payload = nlohmann::json::object();
    payload["istv"] = "s";
    payload["timestamp"] = timestamp;
    payload["appKey"] = std::string(AppKey);
    payload["nonce"] = nonce;
    payload = canonicalJson(payload);
    // A caller-supplied "sign" is dropped so it never enters its own digest.
    payload.erase("sign");
    std::string toSign = toQueryString(payload);
    toSign += "&secret=";
    toSign += appSecret;
    std::string sign = sha256Hex(toSign);
    std::transform(sign.begin(), sign.end(), sign.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    payload["sign"] = sign;
    return toQueryString(payload);
}

bool isValidAppSecret(std::string_view secret) {
    return secret.size() == 28 &&
           std::all_of(secret.begin(), secret.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace skyfold
