// Pre-signed object URLs: the method, object name, expiry and user are bound by an
// HMAC-SHA256 under a key that lives only in the serving process (URLs die with it).
//   <base>/object/<percent-encoded name>?method=GET&expires=<unix s>&user=<id>&signature=<hex>
// Thread-safe after construction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace skyfold::emulator {

enum class UrlCheck { Valid, BadSignature, Expired };

class UrlSigner {
public:
    UrlSigner();  // a fresh random key
    std::string sign(std::string_view baseUrl, std::string_view method, std::string_view objectName,
                     std::int64_t expiresS, std::string_view userId) const;
    UrlCheck check(std::string_view method, std::string_view objectName, std::string_view expires,
                   std::string_view userId, std::string_view signature, std::int64_t nowS) const;

private:
    std::string mac(std::string_view method, std::string_view objectName, std::string_view expires,
                    std::string_view userId) const;
    std::string key_;
};

// Percent-encodes everything but unreserved characters (RFC 3986).
std::string percentEncode(std::string_view text);

}  // namespace skyfold::emulator
