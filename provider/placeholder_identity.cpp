/*
 * Converts cloud ids to and from the identity bytes kept in placeholders, and reads the cloud id
 * and full path out of a callback's info; for ids without NUL units, cloudIdFromIdentity gives
 * back what placeholderIdentity encoded.
 */
#include "provider/placeholder_identity.h"

#include "platform/text.h"

namespace skyfold {

std::string placeholderIdentity(const std::wstring& cloudId) {
    std::string bytes = encodeUtf16le(cloudId);
    // The two zero bytes form the one NUL code unit that ends the identity; for "0" the result is
    // the four bytes '0', 0, 0, 0.
    bytes.push_back('\0');
    bytes.push_back('\0');
    return bytes;
}

std::wstring cloudIdFromIdentity(const void* identity, std::uint32_t length) {
    if (identity == nullptr) return {};
    const auto* bytes = static_cast<const unsigned char*>(identity);
    std::size_t units = 0;
    while ((units + 1) * 2 <= length && (bytes[units * 2] != 0 || bytes[units * 2 + 1] != 0)) ++units;
    return decodeUtf16le(bytes, units);
}

std::wstring callbackCloudId(const CF_CALLBACK_INFO& info, const std::wstring& whenNone) {
    if (info.FileIdentity == nullptr) return whenNone;
    return cloudIdFromIdentity(info.FileIdentity, info.FileIdentityLength);
}

std::wstring callbackFullPath(const CF_CALLBACK_INFO& info) {
    std::wstring path = info.VolumeDosName ? info.VolumeDosName : L"";
    if (info.NormalizedPath) path += info.NormalizedPath;
    return path;
}

}  // namespace skyfold
