// Parsing and verifying the signed form body, against vectors computed outside this code
// (sha256sum over the string the client signs).
#include "emulator/form_body.h"

#include <gtest/gtest.h>

namespace skyfold::emulator {
namespace {

using Keys = std::set<std::string, std::less<>>;
// The keys a listing body may split at. A key outside this set never starts a new field; its text
// stays inside the value before it.
const Keys kListKeys{"appKey", "istv", "nonce", "sign", "timestamp", "userId", "parentFolderId"};
// A save body has the listing keys plus name, status and cloudId. This lets a name value hold text
// that looks like further pairs.
const Keys kSaveKeys{"appKey", "istv",           "nonce", "sign",   "timestamp",
                     "userId", "parentFolderId", "name",  "status", "cloudId"};
// The vectors below are checked against this secret. A secret that differs only in its last
// character must give a different signature.
constexpr const char* kSecret = "5fb1a17072555f38b8fb8653bc01";

TEST(SignedFormTest, KnownVectorWithSignInItsSortedPlace) {
    // A listing request: userId and parentFolderId plus the signing members. "sign" sorts
    // between parentFolderId and timestamp, not at the end.
    const std::string body =
        "appKey=deh-xt&istv=s&nonce=0123456789abcdef0123456789abcdef&parentFolderId=0"
        "&sign=336FC727B80B7E6860EA1B4CF49F87531DA991FD1DCAB6AE353AB3FFB9732F40"
        "&timestamp=1700000000000&userId=10001";
    std::string error;
    // On failure parse gives a false result and fills error, so the assertion prints the reason.
    const auto form = SignedForm::parse(body, kListKeys, error);
    ASSERT_TRUE(form) << error;
    std::vector<std::string> keys;
    // fields() keeps body order. This body is already sorted, so sign stays between parentFolderId
    // and timestamp.
    for (const auto& f : form->fields()) keys.push_back(f.key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"appKey", "istv", "nonce", "parentFolderId", "sign", "timestamp", "userId"}));
    // The unsigned text joins every field except sign with &. It is the string the signature
    // covers, and removing sign from the middle must not leave a doubled &.
    EXPECT_EQ(form->unsignedText(),
              "appKey=deh-xt&istv=s&nonce=0123456789abcdef0123456789abcdef&parentFolderId=0"
              "&timestamp=1700000000000&userId=10001");
    EXPECT_EQ(formSignature(form->unsignedText(), kSecret), *form->find("sign"));
    EXPECT_NE(formSignature(form->unsignedText(), "5f2b8c1d9e0a7b6c3d4e5f60718b"), *form->find("sign"));
}

TEST(SignedFormTest, UnescapedValueWithAmpersandEqualsAndUtf8VerifiesWhole) {
    // The value is sent without percent-encoding. Only a known key that sorts after name ends the
    // field, so the &, the = and the multibyte bytes all stay in name.
    const std::string name = "a & b=c 名.txt";
    const std::string body = "appKey=deh-xt&istv=s&name=" + name +
                             "&nonce=0123456789abcdef0123456789abcdef&parentFolderId=0"
                             "&sign=EA4C28F8FBE4058D192EF1A780B7E0ECC7D98A650857539C5B454CE25237D2D8"
                             "&timestamp=1700000000000&userId=10001";
    std::string error;
    const auto form = SignedForm::parse(body, kSaveKeys, error);
    ASSERT_TRUE(form) << error;
    ASSERT_NE(form->find("name"), nullptr);
    EXPECT_EQ(*form->find("name"), name);
    // The signature covers the raw UTF-8 value bytes, exactly as they stand in the body.
    EXPECT_EQ(formSignature(form->unsignedText(), kSecret), *form->find("sign"));
}

TEST(SignedFormTest, SplitsOnlyAtKnownAscendingKeys) {
    struct Case {
        const char* label;
        const char* body;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    // Each piece is split at its first =. In the first case foo is not a key, so the body stays in
    // name until &userId. userId is known and sorts after name, so it starts a field. cloudId
    // sorts before name, so it does not start one, and a second name is not ascending either.
    const Case cases[] = {
        {"unknown key stays in the value", "name=x&foo=1&userId=7", {{"name", "x&foo=1"}, {"userId", "7"}}},
        {"known key out of order stays in the value",
         "name=x&cloudId=5&userId=7",
         {{"name", "x&cloudId=5"}, {"userId", "7"}}},
        {"repeated key stays in the value", "name=a&name=b", {{"name", "a&name=b"}}},
        {"empty pieces are kept", "name=&&status=0", {{"name", "&"}, {"status", "0"}}},
        {"value holding =", "name==x=&status=1", {{"name", "=x="}, {"status", "1"}}},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto form = SignedForm::parse(c.body, kSaveKeys, error);
        ASSERT_TRUE(form) << c.label << ": " << error;
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& f : form->fields()) got.emplace_back(f.key, f.value);
        EXPECT_EQ(got, c.expected) << c.label;
        // None of these bodies has sign, so the unsigned text must rebuild the whole body, which
        // shows every & used as a split is restored.
        EXPECT_EQ(form->unsignedText(), c.body) << c.label << ": joining must give back the body";
    }
}

TEST(SignedFormTest, RefusesBodiesThatAreNoForm) {
    // The inputs are empty, have no = at all, start with a key outside the set, or start with an
    // empty key. Each must fail with a non-empty error.
    for (const char* body : {"", "not a form", "foo=1&name=x", "=1&name=x"}) {
        std::string error;
        EXPECT_FALSE(SignedForm::parse(body, kSaveKeys, error)) << body;
        EXPECT_FALSE(error.empty()) << body;
    }
}

}  // namespace
}  // namespace skyfold::emulator
