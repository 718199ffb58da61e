// The signed form body of a service request.
//
// A request's parameters are a JSON object. Signing adds "istv" = "s", "timestamp",
// "appKey" = "deh-xt" and "nonce" (overwriting members of those names), removes any
// "sign", orders every object's members by byte-wise key, and sets "sign" to the upper-case
// SHA-256 hex of  <query string> + "&secret=" + <application secret>.
// The body is the query string of the signed object: "key=value" pairs in key order joined
// by "&"; string values are sent as they are (no quoting, no percent-encoding), any other
// value as its compact JSON text. The secret is never part of the body.
// Pure functions; they throw what the JSON library and the digests throw.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace skyfold {

inline constexpr std::string_view AppKey = "deh-xt";

// Deep copy with every object's members in ascending byte-wise key order.
nlohmann::json canonicalJson(const nlohmann::json& value);

// "k=v&k=v" over the members of `object` in ascending key order; "" for an empty object.
std::string toQueryString(const nlohmann::json& object);

// Signs `payload` (an object, or null for none) with the given timestamp text and nonce.
std::string signPayload(nlohmann::json payload, std::string_view appSecret, const std::string& timestamp,
                        const std::string& nonce);

// True for 28 lowercase hexadecimal characters: the form of the application secret.
bool isValidAppSecret(std::string_view secret);

}  // namespace skyfold
