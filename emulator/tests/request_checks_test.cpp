// Every service request is verified: form, signature, timestamp, nonce and both tokens.
#include "service_client.h"

namespace skyfold::emulator::testing {
namespace {

using nlohmann::json;

class RequestChecksTest : public ServerFixture {};

TEST_F(RequestChecksTest, EachBrokenPartOfARequestGetsItsCode) {
    // All cases share one timestamp. Cases built with signedBody here each get their own fresh
    // nonce.
    const std::string now = std::to_string(clockMs());
    const std::map<std::string, std::string> listing{{"userId", "u100"}, {"parentFolderId", "0"}};
    // Works on a copy and replaces only the first match. A missing pattern is reported as a
    // failure, and the body is returned unchanged.
    auto replace = [](std::string body, const std::string& from, const std::string& to) {
        const auto at = body.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? body : body.replace(at, from.size(), to);
    };
    Session unknownAccess = session_;
    unknownAccess.token = "0000";
    Session unknownUser = session_;
    unknownUser.userToken = "1111";
    Session crossed = session_;
    // crossed pairs a real access token of another user, created directly in the store, with
    // u100's user token.
    crossed.token = server_->store().createUser("u200", kDefaultQuotaBytes, nowMs()).accessToken;

    struct Case {
        const char* label;
        std::string body;
        const Session* session;
        int code;
    };
    // good is signed once and then altered after signing by three cases below.
    const std::string good = signedBody(listing, kSecret, now, freshNonce());
    // The expected code shows which check fails. 403 covers a wrong secret, an altered value or
    // sign, a timestamp an hour off either way, crossed tokens, or another user's userId. 400
    // covers a non-hex nonce, an unknown parameter or an empty body. 401 is an unknown access
    // token, and 406 an unknown user token.
    const Case cases[] = {
        {"well-formed", signedBody(listing, kSecret, now, freshNonce()), &session_, 200},
        {"another secret", signedBody(listing, "ffffffffffffffffffffffffffff", now, freshNonce()), &session_, 403},
        {"value changed after signing", replace(good, "parentFolderId=0", "parentFolderId=1"), &session_, 403},
        {"sign in lower case", replace(good, "sign=", "sign=x"), &session_, 403},
        {"timestamp an hour old", signedBody(listing, kSecret, std::to_string(clockMs() - 3600000), freshNonce()),
         &session_, 403},
        {"timestamp an hour ahead", signedBody(listing, kSecret, std::to_string(clockMs() + 3600000), freshNonce()),
         &session_, 403},
        {"nonce not hex", signedBody(listing, kSecret, now, "zz"), &session_, 400},
        {"unknown parameter first", "bogus=1&" + good, &session_, 400},
        {"empty body", "", &session_, 400},
        {"unknown access token", signedBody(listing, kSecret, now, freshNonce()), &unknownAccess, 401},
        {"unknown user token", signedBody(listing, kSecret, now, freshNonce()), &unknownUser, 406},
        {"tokens of two users", signedBody(listing, kSecret, now, freshNonce()), &crossed, 403},
        {"userId of another user",
         signedBody({{"userId", "u200"}, {"parentFolderId", "0"}}, kSecret, now, freshNonce()), &session_, 403},
    };
    for (const auto& c : cases) {
        const HttpReply reply = post("/note/cloudBook/getFileList", c.body, *c.session);
        // Every reply, refused or not, must be a JSON envelope. Parsing without exceptions lets a
        // non-JSON body fail with its label.
        const json envelope = json::parse(reply.body, nullptr, false);
        ASSERT_FALSE(envelope.is_discarded()) << c.label << ": " << reply.body;
        EXPECT_EQ(envelope["code"], c.code) << c.label << ": " << reply.body;
        if (c.code != 200) {
            // A refusal carries null data and a string msg.
            EXPECT_TRUE(envelope["data"].is_null()) << c.label;
            EXPECT_TRUE(envelope["msg"].is_string()) << c.label;
        }
    }
}

TEST_F(RequestChecksTest, ReplayedNonceIsRefusedEvenWithAFreshSignature) {
    const std::string nonce = freshNonce();
    const std::map<std::string, std::string> params{{"userId", "u100"}};
    // The second request reuses the nonce with a timestamp one millisecond later. Its signature
    // therefore differs from the first, yet it is still refused with 403.
    const auto first = post("/note/storageCapacity/residueUserStorage",
                            signedBody(params, kSecret, std::to_string(clockMs()), nonce), session_);
    const auto second = post("/note/storageCapacity/residueUserStorage",
                             signedBody(params, kSecret, std::to_string(clockMs() + 1), nonce), session_);
    EXPECT_EQ(json::parse(first.body)["code"], 200);
    EXPECT_EQ(json::parse(second.body)["code"], 403) << second.body;
}

// A strict service answers a replay (a nonce seen, a timestamp outside the window) with the
// code it is set to, and refuses saved records holding a member their kind does not list.
TEST_F(RequestChecksTest, StrictAnswersRefuseReplaysAs500AndRecordsOfAnotherShape) {
    // replay_code sets the envelope code used for replays. strict_shapes makes saved records
    // refuse members not listed for their kind.
    admin("POST", "/_test/config", R"({"replay_code": 500, "strict_shapes": 1})");
    const std::map<std::string, std::string> params{{"userId", "u100"}};
    const std::string path = "/note/storageCapacity/residueUserStorage";
    const std::string nonce = freshNonce();
    EXPECT_EQ(json::parse(post(path, signedBody(params, kSecret, std::to_string(clockMs()), nonce), session_).body)["code"],
              200);
    const json replay = json::parse(post(path, signedBody(params, kSecret, std::to_string(clockMs() + 1), nonce), session_).body);
    EXPECT_EQ(replay["code"], 500);
    EXPECT_NE(replay.value("msg", "").find("nonce"), std::string::npos) << replay.dump();
    // A timestamp six minutes old falls outside the five-minute window and gets the replay code
    // too.
    const json stale = json::parse(
        post(path, signedBody(params, kSecret, std::to_string(clockMs() - 6 * 60 * 1000), freshNonce()), session_).body);
    EXPECT_EQ(stale["code"], 500) << "a timestamp older than 5 minutes";

    const std::string shelf = topFolder("我的书架");
    // A folder to rename and delete, created in the shelf with all the members a new folder takes.
    const json folder = call("/note/cloudBook/saveFold", {{"userId", "u100"}, {"name", "kept"}, {"parentFolderId", shelf},
                                                           {"createTime", "1"}, {"lastModified", "1"}, {"status", "0"}});
    ASSERT_EQ(folder["code"], 200) << folder.dump();
    const std::string id = folder["data"]["cloudId"];
    struct Case {
        const char* label;
        const char* path;
        std::map<std::string, std::string> record;
        int code;
    };
    // Under strict shapes, adding lastModified to a rename, fileSize to a new folder, or name to a
    // delete gives 400, while the plain rename and delete pass. The delete runs last because the
    // earlier cases need the folder.
    const Case cases[] = {
        {"a rename of id, folder and name", "/note/cloudBook/saveFold",
         {{"cloudId", id}, {"parentFolderId", shelf}, {"name", "renamed"}}, 200},
        {"a rename with a time", "/note/cloudBook/saveFold",
         {{"cloudId", id}, {"parentFolderId", shelf}, {"name", "again"}, {"lastModified", "5"}}, 400},
        {"a new folder with a size", "/note/cloudBook/saveFold",
         {{"name", "sized"}, {"parentFolderId", shelf}, {"fileSize", "3"}, {"status", "0"}}, 400},
        {"a delete with a name", "/note/cloudBook/saveFold",
         {{"cloudId", id}, {"parentFolderId", shelf}, {"status", "1"}, {"name", "x"}}, 400},
        {"a delete", "/note/cloudBook/saveFold", {{"cloudId", id}, {"parentFolderId", shelf}, {"status", "1"}}, 200},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> record = c.record;
        // userId is added to every record, since the service checks it against the session's user.
        record["userId"] = "u100";
        const json reply = call(c.path, record);
        EXPECT_EQ(reply["code"], c.code) << c.label << ": " << reply.dump();
    }
    // Puts replay_code back to 403 and turns strict shapes off. A new folder with lastModified and
    // fileSize is then accepted.
    admin("POST", "/_test/config", R"({"replay_code": 403, "strict_shapes": 0})");
    EXPECT_EQ(call("/note/cloudBook/saveFold", {{"userId", "u100"}, {"name", "lenient"}, {"parentFolderId", shelf},
                                                 {"lastModified", "1"}, {"status", "0"}, {"fileSize", "1"}})["code"],
              200)
        << "without strict shapes any member the service knows is taken";
}

TEST_F(RequestChecksTest, ForeignApplicationKeyIsRefused) {
    // A body whose appKey is not the application's: signed correctly, still refused.
    std::map<std::string, std::string> all{{"appKey", "other"},
                                           {"istv", "s"},
                                           {"nonce", freshNonce()},
                                           {"timestamp", std::to_string(clockMs())},
                                           {"userId", "u100"}};
    std::string text;
    for (const auto& [k, v] : all) text += (text.empty() ? "" : "&") + k + "=" + v;
    // The sign is the upper-case SHA-256 of the sorted text plus "&secret=" and the secret,
    // exactly as signedBody builds it, so only the appKey is wrong.
    all["sign"] = sha256UpperHex(text + "&secret=" + kSecret);
    std::string body;
    for (const auto& [k, v] : all) body += (body.empty() ? "" : "&") + k + "=" + v;
    EXPECT_EQ(json::parse(post("/note/storageCapacity/residueUserStorage", body, session_).body)["code"], 403);
}

TEST_F(RequestChecksTest, OversizeBodyIsRefusedUnread) {
    // A 200 KiB field. The refusal comes both as HTTP status 413 and as envelope code 413.
    const std::string huge(200 * 1024, 'a');
    const HttpReply reply = post("/note/cloudBook/saveFold", "name=" + huge, session_);
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(json::parse(reply.body)["code"], 413);
}

TEST_F(RequestChecksTest, ExpiredTokensAnswer401And406AndRefreshIssuesWorkingOnes) {
    const std::map<std::string, std::string> storage{{"userId", "u100"}};
    const std::string path = "/note/storageCapacity/residueUserStorage";
    ASSERT_EQ(call(path, storage)["code"], 200);

    // Access token: expired -> 401; refresh with the old one -> new token that works.
    admin("POST", "/_test/expire-tokens", R"({"which": "access"})");
    EXPECT_EQ(call(path, storage)["code"], 401);
    // The access refresh sends only the signed fixed fields, with the current session's headers.
    const json refreshed = call("/auth/oauth/token", {});
    ASSERT_EQ(refreshed["code"], 200) << refreshed.dump();
    const Session old = session_;
    session_.token = refreshed["data"]["access_token"];
    EXPECT_NE(session_.token, old.token);
    EXPECT_EQ(call(path, storage)["code"], 200);
    // callAs sends with the saved old session, whose access token the refresh replaced.
    EXPECT_EQ(callAs(old, path, storage)["code"], 401) << "the replaced token must stop working";

    // User token: expired -> 406 (before the access token is looked at); the refresh checks
    // userId, refreshToken and sn.
    admin("POST", "/_test/expire-tokens", R"({"which": "user"})");
    EXPECT_EQ(call(path, storage)["code"], 406);
    EXPECT_EQ(call("/auth/oauth/token", {})["code"], 406) << "an access refresh needs a live user token";
    const std::map<std::string, std::string> wrongSn{
        {"userId", "u100"}, {"refreshToken", session_.refreshToken}, {"sn", "nope"}};
    EXPECT_EQ(call("/user/refreshToken", wrongSn)["code"], 403);
    const json user =
        call("/user/refreshToken", {{"userId", "u100"}, {"refreshToken", session_.refreshToken}, {"sn", session_.sn}});
    ASSERT_EQ(user["code"], 200) << user.dump();
    // The old refresh token is kept to show it is refused once rotated.
    const std::string oldRefresh = session_.refreshToken;
    session_.userToken = user["data"]["userToken"];
    session_.refreshToken = user["data"]["refreshToken"];
    EXPECT_EQ(call(path, storage)["code"], 200);
    EXPECT_EQ(
        call("/user/refreshToken", {{"userId", "u100"}, {"refreshToken", oldRefresh}, {"sn", session_.sn}})["code"],
        403)
        << "a used refresh token must not work twice";
}

TEST_F(RequestChecksTest, ShortTokenLifetimeFromConfigExpiresIssuedTokens) {
    // With a 1 ms lifetime and a 5 ms wait, the token issued at setup is already refused. Setting
    // a day again makes the same token answer 200, so the check uses the lifetime in force at the
    // time of the request.
    admin("POST", "/_test/config", R"({"access_token_ttl_ms": 1})");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(call("/note/storageCapacity/residueUserStorage", {{"userId", "u100"}})["code"], 401);
    admin("POST", "/_test/config", R"({"access_token_ttl_ms": 86400000})");
    EXPECT_EQ(call("/note/storageCapacity/residueUserStorage", {{"userId", "u100"}})["code"], 200);
}

}  // namespace
}  // namespace skyfold::emulator::testing
