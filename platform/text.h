// Text conversions between the encodings the client meets:
//  - UTF-8: everything exchanged with the service, file-system paths on Linux, narrow log text;
//  - wide strings (std::wstring, one code point per wchar_t on Linux);
//  - UTF-16LE bytes, where a stored or exchanged format fixes them (task file, placeholder
//    identities, command socket messages). Limits of such formats count UTF-16 code units.
// Invalid input becomes U+FFFD; nothing here throws except std::bad_alloc. Reentrant.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace skyfold {

// Both stop at the first NUL of the source, as the platform conversions they replace do.
std::wstring utf8ToWide(std::string_view utf8);
std::string wideToUtf8(std::wstring_view wide);

// UTF-16LE bytes of `wide` (no terminating NUL added). Code points above U+FFFF become
// surrogate pairs; values that are no code point become U+FFFD.
std::string encodeUtf16le(std::wstring_view wide);
// Decodes `units` UTF-16LE code units starting at `bytes`; lone surrogates become U+FFFD.
// Does not stop at NUL: the caller decides where the text ends.
std::wstring decodeUtf16le(const void* bytes, std::size_t units);
// Number of UTF-16 code units that `wide` needs.
std::size_t utf16Length(std::wstring_view wide);

}  // namespace skyfold
