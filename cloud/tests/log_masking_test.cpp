/*
 * Checks the text that goes to the log: maskTokensInReply replaces the value of any key holding
 * "token" in any letter case, at any depth and of any type, with "***", and cuts the query off URL
 * strings. Text that is not JSON still gets its token values replaced, while JSON replies come
 * back re-serialized compactly with sorted keys, so refreshToken now precedes userToken. Form
 * bodies mask only the token fields, urlWithoutQuery drops both the query and the fragment, and
 * maskSecretValues masks given values wherever they occur.
 */
#include <gtest/gtest.h>

#include "cloud/log_masking.h"

namespace skyfold {
namespace {

TEST(LogMasking, RepliesLoseEveryTokenValue) {
    const struct {
        const char* name;
        const char* reply;
        const char* expected;
    } cases[] = {
        {"access token", R"({"code":200,"data":{"access_token":"SECRET1","expires_in":7200}})",
         R"({"code":200,"data":{"access_token":"***","expires_in":7200}})"},
        {"user and refresh token", R"({"code":200,"data":{"userToken":"SECRET2","refreshToken":"SECRET3"}})",
         R"({"code":200,"data":{"refreshToken":"***","userToken":"***"}})"},
        {"any case, any depth, any type", R"({"a":[{"REFRESH_TOKEN":{"x":"SECRET4"}},{"myTokenValue":5}]})",
         R"({"a":[{"REFRESH_TOKEN":"***"},{"myTokenValue":"***"}]})"},
        {"pre-signed URL loses its query", R"({"url":["http://h/object/a.pdf?sig=SECRET5&e=1"]})",
         R"({"url":["http://h/object/a.pdf"]})"},
        {"not JSON", "<html>\"access_token\": \"SECRET6\", ok</html>", "<html>\"access_token\":\"***\", ok</html>"},
        {"no tokens", R"({"code":500,"data":null})", R"({"code":500,"data":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(maskTokensInReply(c.reply), c.expected);
    }
}

TEST(LogMasking, FormsUrlsAndKnownValues) {
    EXPECT_EQ(maskTokensInForm("appKey=deh-xt&refreshToken=R1&sn=s&userToken=U&x="),
              "appKey=deh-xt&refreshToken=***&sn=s&userToken=***&x=");
    EXPECT_EQ(maskTokensInForm(""), "");
    EXPECT_EQ(urlWithoutQuery("https://h/o/a.pdf?X-Sig=1#f"), "https://h/o/a.pdf");
    EXPECT_EQ(urlWithoutQuery("https://h/o/a.pdf"), "https://h/o/a.pdf");
    // Each occurrence is masked on its own, so "SECSEC" becomes six stars; the empty value in the
    // list changes nothing, leaving "c=" as it was.
    EXPECT_EQ(maskSecretValues("a=SEC&b=SECSEC&c=", {"SEC", ""}), "a=***&b=******&c=");
}

}  // namespace
}  // namespace skyfold
