// Signed form bodies with a fixed timestamp and nonce. The expected signatures were
// computed outside this code base (Python hashlib over the documented string to sign).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud/request_signing.h"

namespace skyfold {
namespace {

using nlohmann::json;

// Fixed inputs make every body and signature reproducible. The secret is 28 lowercase hexadecimal
// characters, the form AppSecretForm accepts.
constexpr const char* Secret = "0123456789abcdef0123456789ab";
constexpr const char* Timestamp = "1706692200123";
constexpr const char* Nonce = "0123456789abcdef0123456789abcdef";

struct SigningCase {
    const char* name;
    json payload;
    std::string body;
};

// Every body sorts its keys by byte value and adds appKey, istv, nonce, sign and timestamp among
// them, so sign sits in its sorted place rather than at the end; in the second case "a" sorts
// before "appKey".
TEST(Signing, BodiesAndSignatures) {
    const std::string n = std::string("nonce=") + Nonce;
    const std::string t = std::string("timestamp=") + Timestamp;
    // Values are sent as they stand, without URL encoding, so a blank or an ampersand in a name
    // goes into the body unchanged; numbers appear as plain digits, and a nested object as compact
    // JSON with its keys sorted.
    const SigningCase cases[] = {
        {"keys in byte order, sign in its alphabetical place",
         json{{"userId", "u1"}, {"parentFolderId", "0"}},
         "appKey=deh-xt&istv=s&" + n + "&parentFolderId=0&sign=D535AF780D656579065AFE3B91FB09733BBBC59E67B5637C6CAC3F42C50748B3&" + t + "&userId=u1"},
        {"caller's sign and appKey are replaced",
         json{{"sign", "FORGED"}, {"appKey", "other"}, {"a", "1"}},
         "a=1&appKey=deh-xt&istv=s&" + n + "&sign=95BF7F460D1C2B05F25B9245C71EA9CBAB3CF01788F55072E6A552B317AE874D&" + t},
        {"blanks, ampersand and non-ASCII sent unencoded",
         json{{"name", "a b&c 我的书架.pdf"}},
         "appKey=deh-xt&istv=s&name=a b&c 我的书架.pdf&" + n + "&sign=A73458792C81E9151E13ECD647D12FCD5167A985F4C2FE4D174ABE8399507BDF&" + t},
        {"numbers rendered as digits",
         json{{"expiration", 86400}, {"increment", 0}},
         "appKey=deh-xt&expiration=86400&increment=0&istv=s&" + n + "&sign=A447F7F600F4F5835321BB46A9A28482CDABE7F1C5A76F82DD12495F2AFD489A&" + t},
        {"null payload carries the signing members only",
         json(nullptr),
         "appKey=deh-xt&istv=s&" + n + "&sign=1B7C2BECBFC9F40040C6B5DAF5477A25B31DAC46FE0D0A7A8C21172B0F3F23B1&" + t},
        {"nested object as compact JSON with sorted keys",
         json{{"rec", json{{"b", 1}, {"a", "x"}}}},
         "appKey=deh-xt&istv=s&" + n + "&rec={\"a\":\"x\",\"b\":1}&sign=6B27D24BB434D9350E25ED2245FC4E4072D1F2596090D70DF08EBF64458E8CD1&" + t},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(signPayload(c.payload, Secret, Timestamp, Nonce), c.body);
    }
}

// Whatever the caller puts under timestamp, nonce or istv is overwritten by the signing values,
// with istv always becoming "s".
TEST(Signing, TimestampAndNonceOverwriteCallerMembers) {
    const std::string body = signPayload(json{{"timestamp", "1"}, {"nonce", "x"}, {"istv", "q"}}, Secret, Timestamp, Nonce);
    EXPECT_NE(body.find(std::string("timestamp=") + Timestamp), std::string::npos) << body;
    EXPECT_NE(body.find(std::string("nonce=") + Nonce), std::string::npos) << body;
    EXPECT_NE(body.find("istv=s&"), std::string::npos) << body;
    EXPECT_EQ(body.find("timestamp=1&"), std::string::npos) << body;
}

// Keys are sorted at every level, including objects inside arrays, while array order is kept; byte
// order puts "A" before "a" and the multi-byte "é" after every ASCII key. An empty object gives an
// empty query string.
TEST(Signing, CanonicalJsonSortsEveryLevelAndKeepsArrays) {
    const json in = json::parse(R"({"b":{"z":1,"a":[{"y":2,"x":1},3]},"A":0,"é":1,"a":2})");
    EXPECT_EQ(canonicalJson(in).dump(), R"({"A":0,"a":2,"b":{"a":[{"x":1,"y":2},3],"z":1},"é":1})");
    EXPECT_EQ(toQueryString(json::object()), "");
}

// Only exactly 28 characters from 0-9 and a-f count: upper case, 27 or 29 characters, a non-hex
// letter and the empty string are all refused.
TEST(Signing, AppSecretForm) {
    const std::pair<const char*, bool> cases[] = {
        {"0123456789abcdef0123456789ab", true},
        {"0123456789ABCDEF0123456789AB", false},  // upper case
        {"0123456789abcdef0123456789a", false},   // 27
        {"0123456789abcdef0123456789abc", false}, // 29
        {"0123456789abcdef0123456789ag", false},
        {"", false},
    };
    for (const auto& [secret, valid] : cases) EXPECT_EQ(isValidAppSecret(secret), valid) << secret;
}

}  // namespace
}  // namespace skyfold
