/*
 * Tests the text conversions. It covers UTF-8 round trips and the stop at the first NUL, one
 * U+FFFD for each invalid UTF-8 prefix, and UTF-16LE encoding, unit counting and decoding with
 * lone surrogates replaced.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace skyfold {
namespace {

TEST(TextTest, Utf8RoundTripsAndStopsAtNul) {
    const std::string mixed = "我的书架/a b&c/\xF0\x9F\x98\x80.txt";
    EXPECT_EQ(wideToUtf8(utf8ToWide(mixed)), mixed);
    EXPECT_EQ(utf8ToWide(std::string("ab\0cd", 5)), L"ab");
    EXPECT_EQ(utf8ToWide(""), L"");
    EXPECT_EQ(wideToUtf8(std::wstring(L"x\0y", 3)), "x");
}

TEST(TextTest, InvalidUtf8BecomesReplacement) {
    struct Case { const char* name; std::string in; std::wstring out; };
    const Case cases[] = {
        {"lone continuation", "a\x80z", L"a\uFFFDz"},
        {"truncated sequence", "a\xE6\x88", L"a\uFFFD"},
        {"overlong slash", "\xC0\xAF", L"\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", L"\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8ToWide(c.in), c.out) << c.name;
}

TEST(TextTest, Utf16leEncodingCountsCodeUnits) {
    const std::wstring w = L"A中\U0001F600";
    const std::string bytes = encodeUtf16le(w);
    // A and 中 take one unit each and the emoji takes a surrogate pair: 4 units, 8 bytes.
    ASSERT_EQ(bytes.size(), 8u);
    EXPECT_EQ(bytes.substr(0, 4), std::string("A\0\x2D\x4E", 4));
    EXPECT_EQ(utf16Length(w), 4u);
    EXPECT_EQ(decodeUtf16le(bytes.data(), 4), w);
    const char lone[] = {'\x00', '\xD8', 'a', '\0'};
    EXPECT_EQ(decodeUtf16le(lone, 2), L"\uFFFDa");
}

}  // namespace
}  // namespace skyfold
