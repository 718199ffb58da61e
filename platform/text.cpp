/*
 * Converts between UTF-8, wide strings and UTF-16LE byte buffers, treating each wchar_t as one
 * code point. Decoders replace invalid input with U+FFFD, and encoders replace values that are not
 * Unicode scalars, so the output holds only valid code points. The UTF-8 conversions stop at the
 * first NUL in either direction; the UTF-16 ones do not.
 */
#include "platform/text.h"

#include <cstdint>

namespace skyfold {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Scalars are code points up to 0x10FFFF, excluding the surrogate range D800 to DFFF.
bool isScalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

void appendUtf8(std::string& out, char32_t c) {
    if (!isScalar(c)) c = kReplacement;
    // The byte count follows from the value range. For example, 0x4E2D (中) is below 0x10000 and so
    // takes three bytes: E4 B8 AD.
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

std::wstring utf8ToWide(std::string_view in) {
    std::wstring out;
    out.reserve(in.size());
    std::size_t i = 0;
    const std::size_t n = in.size();
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(in[i]);
        // A NUL byte ends decoding even if more input follows.
        if (b0 == 0) break;
        if (b0 < 0x80) {
            out.push_back(static_cast<wchar_t>(b0));
            ++i;
            continue;
        }
        int len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        // Lead bytes C0, C1 and F5 to FF are never valid and fall to the else branch. min catches
        // the overlong forms the lead byte alone does not rule out: E0 80 80 decodes to 0, which
        // is below 0x800.
        if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1F; min = 0x80; }
        else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; cp = b0 & 0x0F; min = 0x800; }
        else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; cp = b0 & 0x07; min = 0x10000; }
        else { out.push_back(kReplacement); ++i; continue; }
        int got = 1;
        // The loop stops early at a byte that is not a continuation, or at the end of input; got
        // then counts the lead byte plus the continuations read.
        while (got < len && i + got < n) {
            const auto b = static_cast<unsigned char>(in[i + got]);
            if ((b & 0xC0) != 0x80) break;
            cp = (cp << 6) | (b & 0x3F);
            ++got;
        }
        // All bytes read so far are skipped under one replacement, and a byte that broke the
        // sequence is read again as the start of the next character. For example, a trailing E6 88
        // gives one U+FFFD, and so does ED A0 80, which decodes fully to a surrogate.
        if (got < len || cp < min || !isScalar(cp)) {
            // one replacement for the maximal invalid prefix, as the usual decoders do
            out.push_back(kReplacement);
            i += got;
            continue;
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += len;
    }
    return out;
}

std::string wideToUtf8(std::wstring_view in) {
    std::string out;
    out.reserve(in.size());
    for (wchar_t w : in) {
        if (w == 0) break;
        // Casting through uint32_t turns a negative wchar_t into a value above 0x10FFFF, which
        // appendUtf8 replaces.
        appendUtf8(out, static_cast<char32_t>(static_cast<std::uint32_t>(w)));
    }
    return out;
}

std::string encodeUtf16le(std::wstring_view in) {
    std::string out;
    out.reserve(in.size() * 2);
    auto put = [&out](std::uint16_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    };
    for (wchar_t w : in) {
        auto c = static_cast<char32_t>(static_cast<std::uint32_t>(w));
        if (!isScalar(c)) c = kReplacement;
        if (c < 0x10000) {
            put(static_cast<std::uint16_t>(c));
        } else {
            // Surrogate pair example: U+1F600 minus 0x10000 is 0xF600, which gives D83D and then
            // DE00.
            c -= 0x10000;
            put(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
            put(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
        }
    }
    return out;
}

std::wstring decodeUtf16le(const void* bytes, std::size_t units) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    // Units are read little-endian from byte pairs, so bytes must hold at least 2 × units bytes.
    auto unit = [p](std::size_t i) { return static_cast<std::uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)); };
    std::wstring out;
    out.reserve(units);
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint16_t u = unit(i);
        // A high surrogate combines only with a low one right after it. Otherwise it becomes
        // U+FFFD, as does any unpaired low surrogate, and the next unit is handled on its own:
        // D800 followed by 'a' gives U+FFFD then 'a'.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            const std::uint16_t l = unit(i + 1);
            if (l >= 0xDC00 && l <= 0xDFFF) {
                out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00)));
                ++i;
                continue;
            }
        }
        out.push_back(u >= 0xD800 && u <= 0xDFFF ? static_cast<wchar_t>(kReplacement) : static_cast<wchar_t>(u));
    }
    return out;
}

std::size_t utf16Length(std::wstring_view in) {
    std::size_t n = 0;
    // Two units are counted only for values that need a surrogate pair. Everything else counts
    // one, including values encodeUtf16le replaces, which matches that function's output length.
    for (wchar_t w : in) n += (static_cast<std::uint32_t>(w) > 0xFFFF && static_cast<std::uint32_t>(w) <= 0x10FFFF) ? 2 : 1;
    return n;
}

}  // namespace skyfold
