/*
 * Signs and verifies object URLs. sign() writes the query fields and appends mac(), an HMAC over
 * method, name, expiry text and user under this signer's random key. check() recomputes that MAC
 * from the received fields before it reads the expiry.
 */
#include "emulator/presigned_url.h"

#include <charconv>

#include "emulator/digest.h"

namespace skyfold::emulator {

// Each signer draws its own key, so a URL signed by another instance checks as BadSignature.
UrlSigner::UrlSigner() : key_(randomHex(32)) {}

std::string UrlSigner::mac(std::string_view method, std::string_view objectName, std::string_view expires,
                           std::string_view userId) const {
    std::string material;
    material.append(method).append("\n").append(objectName).append("\n").append(expires).append("\n").append(userId);
    return hmacSha256Hex(key_, material);
}

std::string UrlSigner::sign(std::string_view baseUrl, std::string_view method, std::string_view objectName,
                            std::int64_t expiresS, std::string_view userId) const {
    // The expiry is signed as this decimal text, and check() signs the text it receives exactly as
    // it stands.
    const std::string expires = std::to_string(expiresS);
    std::string url(baseUrl);
    url.append("/object/").append(percentEncode(objectName));
    url.append("?method=").append(method);
    url.append("&expires=").append(expires);
    url.append("&user=").append(percentEncode(userId));
    url.append("&signature=").append(mac(method, objectName, expires, userId));
    return url;
}

UrlCheck UrlSigner::check(std::string_view method, std::string_view objectName, std::string_view expires,
                          std::string_view userId, std::string_view signature, std::int64_t nowS) const {
    if (!constantTimeEquals(signature, mac(method, objectName, expires, userId))) return UrlCheck::BadSignature;
    std::int64_t expiresS = 0;
    const auto [end, ec] = std::from_chars(expires.data(), expires.data() + expires.size(), expiresS);
    // Expiry text that is not a whole decimal number, or that overflows int64, counts as
    // BadSignature.
    if (ec != std::errc() || end != expires.data() + expires.size()) return UrlCheck::BadSignature;
    // The expiry second itself is still Valid: nowS equal to expiresS passes.
    return nowS > expiresS ? UrlCheck::Expired : UrlCheck::Valid;
}

std::string percentEncode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // Every other byte becomes %XX in upper-case hex: a space gives %20 and the byte 0xE4
            // gives %E4.
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0f]);
        }
    }
    return out;
}

}  // namespace skyfold::emulator
