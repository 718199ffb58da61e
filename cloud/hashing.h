// Digests, the request nonce, the millisecond clock and the image-name test.
//
// Digests are lowercase hex, two characters per byte. Failures raise std::runtime_error with
// the texts the rest of the client logs ("CryptHashData失败", "无法打开文件", ...); the
// names of the old crypto steps are kept because log readers and tests grep for them.
// Every function is reentrant and keeps no state between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace skyfold {

// The 62 characters the nonce's random part is drawn from.
inline constexpr std::string_view NonceAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::string md5Hex(std::string_view data);
std::string sha256Hex(std::string_view data);

// MD5 of a file's content, read in 4096-byte chunks. Throws "无法打开文件" when the file
// cannot be opened; a read error ends the digest at the bytes read so far.
std::wstring fileMd5Hex(const std::wstring& path);
std::wstring fileMd5Hex(const std::filesystem::path& path);

// md5Hex of ten fresh random characters of NonceAlphabet followed by `timestamp`.
// Each call seeds its own engine from std::random_device.
std::string buildNonce(std::string_view timestamp);

// Milliseconds since 1970-01-01 00:00 UTC from the system clock.
std::int64_t currentTimeMillis();

// True when the extension of the last path component (after the last '/' or '\\', up to
// any ':'), compared case-insensitively for ASCII letters, is one of
// .jpg .jpeg .png .bmp .gif .webp .tiff. A leading dot does not start an extension.
bool isImageFile(std::string_view name);

}  // namespace skyfold
