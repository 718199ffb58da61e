// Signed requests, reply codes and token refresh against a real skyfold-cloud.
#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <thread>

#include "cloud/cloud_item.h"
#include "cloud/hashing.h"
#include "cloud/user_info.h"
#include "cloud/tests/service_fixture.h"

namespace skyfold {
namespace {

using nlohmann::json;
using testsupport::LogCapture;

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
    return n;
}

const std::string ListPath = "/note/cloudBook/getFileList";

TEST_F(CloudServiceTest, SignedListingIsAcceptedAndCarriesTheUsersHeaders) {
    auto api = makeApi();
    ASSERT_TRUE(api->loaded());
    const json data = api->getFileList("0");
    ASSERT_TRUE(data.is_object()) << data.dump();
    std::vector<std::string> names;
    for (const auto& entry : data.at("list")) names.push_back(CloudItem::fromJson(entry).name);
    EXPECT_NE(std::find(names.begin(), names.end(), "我的书架"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "我的文库"), names.end());

    const auto requests = requestsTo(ListPath);
    ASSERT_EQ(requests.size(), 1u);
    const UserInfo info = fileRecord();
    EXPECT_EQ(requests[0]["authorization"], info.token);
    EXPECT_EQ(requests[0]["userToken"], info.userToken);
    const json& params = requests[0]["params"];
    EXPECT_EQ(params["userId"], UserId);
    EXPECT_EQ(params["parentFolderId"], "0");
    EXPECT_EQ(params["appKey"], "deh-xt");
    EXPECT_EQ(params["istv"], "s");
    EXPECT_TRUE(std::regex_match(params.value("nonce", ""), std::regex("[0-9a-f]{32}")));
    EXPECT_TRUE(std::regex_match(params.value("sign", ""), std::regex("[0-9A-F]{64}")));
    const std::int64_t sent = std::stoll(params.value("timestamp", "0"));
    EXPECT_LE(std::llabs(sent - currentTimeMillis()), 60'000);
}

TEST_F(CloudServiceTest, FixedClockGivesItsTimestampAndFreshNonces) {
    CloudApiSettings s = settings();
    s.clock = [] { return std::int64_t{1706692200123}; };
    CloudApi api(s);
    const std::string a = api.signRequest(json{{"userId", "u"}});
    const std::string b = api.signRequest(json{{"userId", "u"}});
    EXPECT_NE(a.find("&timestamp=1706692200123&"), std::string::npos) << a;
    const std::regex nonce("nonce=([0-9a-f]{32})&");
    std::smatch ma, mb;
    ASSERT_TRUE(std::regex_search(a, ma, nonce));
    ASSERT_TRUE(std::regex_search(b, mb, nonce));
    EXPECT_NE(ma[1], mb[1]);
    EXPECT_EQ(a.find(server_->appSecret()), std::string::npos) << "the secret is never part of the body";
}

// One table: the faults injected before a listing, and what the client must make of them.
TEST_F(CloudServiceTest, ReplyCodesAndRetries) {
    struct Case {
        const char* name;
        json listFaults;
        json refreshFaults;  // for /user/refreshToken
        bool expectData;
        std::size_t listRequests;
        std::size_t tokenRefreshes;  // /auth/oauth/token
        std::size_t opened;
        std::vector<std::string> logged;
        std::chrono::milliseconds minElapsed;
        CallFailure failure;  // how the caller is told a null came about
        const char* refreshPath = "/user/refreshToken";  // where refreshFaults go
    };
    const json html = {{"http_status", 502}, {"body", "<html><body>Bad gateway</body></html>"}};
    const Case cases[] = {
        {"401 then refreshed", json::array({{{"code", 401}}}), nullptr, true, 2, 1, 0, {"RefreshTokenRequest Response [200]"}, {}, CallFailure::None},
        {"401 five times", json::array({{{"code", 401}}, {{"code", 401}}, {{"code", 401}}, {{"code", 401}}, {{"code", 401}}}),
         nullptr, false, 5, 5, 0, {}, {}, CallFailure::Refused},
        {"406 with a failing refresh opens sign-in once", json::array({{{"code", 406}}}), json::array({{{"code", 401}}}),
         false, 1, 0, 1, {"RefreshUserTokenRequest Response [200]"}, {}, CallFailure::Refused},
        // Five attempts (the waits between them), the same failure logged once.
        {"non-JSON five times", json::array({html, html, html, html, html}), nullptr, false, 5, 0, 0,
         {"请求异常: "}, std::chrono::milliseconds(800), CallFailure::Transient},
        {"code 500: three statements, no retry", json::array({{{"code", 500}}}), nullptr, false, 1, 0, 0,
         {"data={\"parentFolderId\":\"0\",\"userId\":\"u1000\"}", "API Error， url: /note/cloudBook/getFileList\n",
          "Data           : appKey=deh-xt&istv=s&nonce=", "Authorization  : ***\n", "UserToken      : ***\n",
          "result:{\"code\":500"},
         {}, CallFailure::Refused},
        // Any envelope the service sends is its answer: a 503 in the envelope refuses too.
        {"code 503 in the envelope is a refusal", json::array({{{"code", 503}}}), nullptr, false, 1, 0, 0, {}, {},
         CallFailure::Refused},
        // A nonce the service has seen can only be a copy of an attempt the transport sent
        // twice: a listing goes again, signed anew, whatever code the refusal carries.
        {"seen nonce as 500 is signed anew", json::array({{{"code", 500}, {"msg", "nonce 0123 reused"}}}), nullptr, true, 2,
         0, 0, {"请求被拒绝 (nonce): "}, {}, CallFailure::None},
        // An HTTP error page that is not the envelope is no answer: it heals by waiting.
        {"502 page five times", json::array({html, html, html, html, html}), nullptr, false, 5, 0, 0, {}, {},
         CallFailure::Transient},
        {"dropped connection is retried", json::array({{{"drop", true}}}), nullptr, true, 2, 0, 0, {"HTTP Error: "}, {}, CallFailure::None},
        // A refresh that gets no answer refused nothing: no sign-in page, the call tries again.
        {"401 with an unanswered refresh", json::array({{{"code", 401}}}), json::array({html}), true, 2, 1, 0,
         {"请求异常: "}, {}, CallFailure::None, "/auth/oauth/token"},
        {"406 with an unanswered refresh", json::array({{{"code", 406}}}), json::array({html}), true, 2, 0, 0,
         {"请求异常: "}, {}, CallFailure::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto api = makeApi();
        opened_.clear();
        server_->clearFaults();
        server_->clearRequests();
        server_->setFaults(ListPath, c.listFaults);
        if (!c.refreshFaults.is_null()) server_->setFaults(c.refreshPath, c.refreshFaults);
        const auto mark = LogCapture::size();
        const auto start = std::chrono::steady_clock::now();
        CallFailure failure = CallFailure::None;
        const json data = api->getFileList("0", &failure);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        const std::string log = LogCapture::since(mark);

        EXPECT_EQ(data.is_object(), c.expectData) << data.dump();
        // A dropped connection may never reach the request log; every other attempt does.
        if (std::string(c.name).find("dropped") == std::string::npos) {
            EXPECT_EQ(requestsTo(ListPath).size(), c.listRequests);
        }
        EXPECT_EQ(requestsTo("/auth/oauth/token").size(), c.tokenRefreshes);
        EXPECT_EQ(opened_.size(), c.opened);
        if (c.opened) {
            EXPECT_EQ(opened_[0], SignInUrl);
        }
        std::size_t from = 0;
        for (const auto& line : c.logged) {
            auto at = log.find(line, from);
            EXPECT_NE(at, std::string::npos) << "missing in the log: " << line << "\n" << log;
            if (at != std::string::npos) from = at + line.size();
        }
        EXPECT_GE(elapsed, c.minElapsed);
        EXPECT_EQ(failure, c.failure);
        if (std::string(c.name) == "non-JSON five times") {
            EXPECT_EQ(count(log, "请求异常: "), 1u) << log;
        }
    }
}

TEST_F(CloudServiceTest, CodeZeroIsSilentAndDataFormsAreKept) {
    auto api = makeApi();
    struct Case {
        const char* name;
        json reply;
        json expected;
    };
    const Case cases[] = {
        {"code 0", {{"code", 0}}, nullptr},
        {"code 200 without data", {{"code", 200}}, nullptr},
        {"code 200 with an empty object", {{"code", 200}, {"data", json::object()}}, json::object()},
        {"code 200 with an array", {{"code", 200}, {"data", json::array({1, 2})}}, json::array({1, 2})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->setFaults(ListPath, json::array({c.reply}));
        const auto mark = LogCapture::size();
        EXPECT_EQ(api->getFileList("0"), c.expected);
        if (std::string(c.name) == "code 0") {
            EXPECT_EQ(LogCapture::since(mark), "");
        }
    }
}

TEST_F(CloudServiceTest, ExpiredAccessTokenIsRefreshedAndStored) {
    auto api = makeApi();
    const UserInfo before = fileRecord();
    server_->expireTokens("access");
    ASSERT_TRUE(api->getFileList("0").is_object());

    const auto lists = requestsTo(ListPath);
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0]["code"], 401);
    EXPECT_EQ(lists[1]["code"], 200);
    const UserInfo after = fileRecord();
    EXPECT_NE(after.token, before.token);
    EXPECT_EQ(lists[1]["authorization"], after.token);
    EXPECT_EQ(api->userInfo().token, after.token);
    // Everything but the token is kept, in the fixed seven-line form.
    UserInfo expected = before;
    expected.token = after.token;
    EXPECT_EQ(after, expected);
    EXPECT_EQ(slurp(sandbox_.userInfoFile()), formatUserInfo(expected));
}

TEST_F(CloudServiceTest, ExpiredUserTokenIsRefreshedWithTheRefreshToken) {
    // The notes application's file: another order, which the rewrite puts right, and a line
    // the client does not read, which the rewrite keeps after the seven.
    const UserInfo before = fileRecord();
    std::ofstream(sandbox_.userInfoFile(), std::ios::trunc)
        << "# Lumo\nctx_path=" << before.ctx_path << "\nbase_url=" << before.base_url << "\nsn=" << before.sn
        << "\nuserToken=" << before.userToken << "\ntoken=" << before.token << "\nrefresh_token=" << before.refresh_token
        << "\nuserId=" << before.userId << "\n";
    auto api = makeApi();
    server_->expireTokens("user");
    ASSERT_TRUE(api->getFileList("0").is_object());

    const auto refreshes = requestsTo("/user/refreshToken");
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0]["params"]["refreshToken"], before.refresh_token);
    EXPECT_EQ(refreshes[0]["params"]["sn"], before.sn);
    const UserInfo after = fileRecord();
    EXPECT_NE(after.userToken, before.userToken);
    EXPECT_NE(after.refresh_token, before.refresh_token);
    EXPECT_EQ(requestsTo(ListPath).back()["userToken"], after.userToken);
    UserInfo expected = before;
    expected.userToken = after.userToken;
    expected.refresh_token = after.refresh_token;
    EXPECT_EQ(slurp(sandbox_.userInfoFile()), formatUserInfo(expected) + "# Lumo\n");
    EXPECT_TRUE(opened_.empty());
}

// Every attempt of a call is signed anew: a creating save that meets an expired token goes
// out again after the refresh with a new nonce and timestamp, and a listing whose first
// attempts get no answer sends a new nonce each time.
TEST_F(CloudServiceTest, EveryAttemptIsSignedAnew) {
    auto api = makeApi();
    const json top = api->getFileList("0");
    std::string shelf;
    for (const auto& entry : top.at("list"))
        if (CloudItem::fromJson(entry).name == "我的书架") shelf = CloudItem::fromJson(entry).cloudId;
    ASSERT_FALSE(shelf.empty());
    for (const char* which : {"access", "user"}) {
        SCOPED_TRACE(which);
        server_->clearRequests();
        server_->expireTokens(which);
        const std::string name = std::string("after the ") + which + " refresh";
        const std::int64_t now = currentTimeMillis();
        CallFailure failure = CallFailure::Refused;
        const json saved = api->saveFold(
            {{"name", name}, {"parentFolderId", shelf}, {"createTime", now}, {"lastModified", now}, {"status", 0}}, &failure);
        EXPECT_TRUE(saved.is_object()) << LogCapture::all();
        EXPECT_EQ(failure, CallFailure::None);
        const auto saves = requestsTo("/note/cloudBook/saveFold");
        ASSERT_EQ(saves.size(), 2u);
        EXPECT_EQ(saves[1]["code"], 200);
        EXPECT_NE(saves[0]["params"]["nonce"], saves[1]["params"]["nonce"]);
    }

    server_->clearRequests();
    const json html = {{"http_status", 502}, {"body", "<html>Bad gateway</html>"}};
    server_->setFaults(ListPath, json::array({html, html}));
    CallFailure failure = CallFailure::Refused;
    EXPECT_TRUE(api->getFileList(shelf, &failure).is_object());
    EXPECT_EQ(failure, CallFailure::None);
    std::set<std::string> nonces;
    const auto lists = requestsTo(ListPath);
    ASSERT_EQ(lists.size(), 3u);
    for (const auto& list : lists) nonces.insert(list["params"].value("nonce", ""));
    EXPECT_EQ(nonces.size(), 3u) << "an attempt went out with a nonce sent before";

    // A creating save whose attempt got no answer is not sent again by the call: whether the
    // service carried it out is for the caller to find out.
    server_->clearRequests();
    // (The transport itself may send an attempt twice on a dead reused connection.)
    server_->setFaults("/note/cloudBook/saveFold", json(std::vector<json>(4, {{"drop", true}})));
    const std::int64_t now = currentTimeMillis();
    EXPECT_TRUE(api->saveFold({{"name", "unanswered"}, {"parentFolderId", shelf}, {"createTime", now},
                               {"lastModified", now}, {"status", 0}},
                              &failure)
                    .is_null());
    EXPECT_EQ(failure, CallFailure::Transient);
    EXPECT_LE(requestsTo("/note/cloudBook/saveFold").size(), 2u);
    server_->clearFaults();
}

TEST_F(CloudServiceTest, NewerSignInIsTakenNotOverwritten) {
    auto api = makeApi();
    // The notes application signs the user in again while the client runs: the service
    // forgets the client's tokens, and the file holds new ones.
    server_->createUser(sandbox_.userInfoFile(), UserId, SignInUrl);
    rememberSecrets();
    const std::string companion = slurp(sandbox_.userInfoFile());
    UserInfo fresh;
    ASSERT_TRUE(parseUserInfo(companion, fresh));

    const auto mark = LogCapture::size();
    ASSERT_TRUE(api->getFileList("0").is_object());
    EXPECT_NE(LogCapture::since(mark).find("user_info was changed by the notes application; its sign-in is used\n"),
              std::string::npos)
        << LogCapture::since(mark);
    EXPECT_EQ(slurp(sandbox_.userInfoFile()), companion) << "the newer sign-in was overwritten";
    EXPECT_EQ(api->userInfo().token, fresh.token);
    EXPECT_EQ(requestsTo(ListPath).back()["authorization"], fresh.token);
    EXPECT_TRUE(requestsTo("/user/refreshToken").empty());
    EXPECT_TRUE(opened_.empty());
}

TEST_F(CloudServiceTest, FileChangedDuringARefreshIsNotOverwritten) {
    auto api = makeApi();
    UserInfo changed = fileRecord();
    changed.ctx_path = "https://signin.example/changed";
    server_->setFaults(ListPath, json::array({{{"code", 401}}}));
    server_->setFaults("/auth/oauth/token", json::array({{{"delay_ms", 1000}}}));
    // The notes application rewrites the file while the refresh is on its way; the refresh
    // then succeeds, and its new token must not be written over the application's file.
    std::thread companion([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        writeUserInfo(changed, sandbox_.userInfoFile());
    });
    api->getFileList("0");  // its outcome depends on the tokens in the changed file
    companion.join();
    EXPECT_EQ(fileRecord(), changed) << "the client wrote over the notes application's file";
    EXPECT_EQ(api->userInfo().ctx_path, changed.ctx_path);
}

TEST_F(CloudServiceTest, RefreshFailuresTable) {
    struct Case {
        const char* name;
        json refreshReply;
        std::string logged;
        std::size_t listRequests;
        std::size_t opened;
        CallFailure failure;
    };
    const Case cases[] = {
        // A refused access-token refresh still counts as success: the request is tried again.
        {"refresh answered 500", {{"code", 500}}, "RefreshTokenRequest Response [200]", 5, 0, CallFailure::Refused},
        {"refresh with null data", {{"code", 200}}, "请求异常: ", 1, 1, CallFailure::Refused},
        // A refresh that gets no answer refused nothing: the call waits for the service through
        // all its attempts and asks for no new sign-in.
        {"refresh connection dropped", {{"drop", true}}, "HTTP Error: ", 5, 0, CallFailure::Transient},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto api = makeApi();
        opened_.clear();
        server_->clearFaults();
        server_->clearRequests();
        const UserInfo before = fileRecord();
        server_->setFaults(ListPath, json::array({{{"code", 401}}, {{"code", 401}}, {{"code", 401}}, {{"code", 401}}, {{"code", 401}}}));
        // More refresh replies than attempts: the transport may send a dropped request again.
        server_->setFaults("/auth/oauth/token", json(std::vector<json>(12, c.refreshReply)));
        const auto mark = LogCapture::size();
        CallFailure failure = CallFailure::None;
        EXPECT_TRUE(api->getFileList("0", &failure).is_null());
        EXPECT_NE(LogCapture::since(mark).find(c.logged), std::string::npos) << LogCapture::since(mark);
        EXPECT_EQ(requestsTo(ListPath).size(), c.listRequests);
        EXPECT_EQ(opened_.size(), c.opened);
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(fileRecord(), before) << "a failed refresh changed the settings file";
    }
}

TEST_F(CloudServiceTest, NotSignedInNotifiesWithoutBlockingAndLoadsLater) {
    const std::string saved = slurp(sandbox_.userInfoFile());
    std::filesystem::remove(sandbox_.userInfoFile());
    const auto mark = LogCapture::size();
    auto api = makeApi();
    EXPECT_FALSE(api->loaded());
    ASSERT_EQ(notices_.size(), 1u);
    EXPECT_EQ(notices_[0], L"请先登录Lumo笔记");
    EXPECT_NE(LogCapture::since(mark).find("Load user info failed, please check your configuration."), std::string::npos);

    std::ofstream(sandbox_.userInfoFile(), std::ios::binary) << "ctx_path=" << SignInUrl << "\n";
    api->ensureLoaded();
    EXPECT_FALSE(api->loaded()) << "a file holding only ctx_path is incomplete";
    EXPECT_EQ(notices_.size(), 2u);

    std::ofstream(sandbox_.userInfoFile(), std::ios::binary | std::ios::trunc) << saved;
    api->ensureLoaded();
    EXPECT_TRUE(api->loaded());
    EXPECT_TRUE(api->getFileList("0").is_object());
    const std::string loadLine = LogCapture::since(mark);
    EXPECT_NE(loadLine.find("用户信息, userId: u1000, refreshToken: ***, userToken: ***, sn: "), std::string::npos)
        << loadLine;
}

TEST_F(CloudServiceTest, WithoutAppSecretNothingIsSent) {
    for (const std::string secret : {"", "NOT-A-SECRET"}) {
        CloudApiSettings s = settings();
        s.appSecret = secret;
        const auto mark = LogCapture::size();
        CloudApi api(s);
        server_->clearRequests();
        EXPECT_TRUE(api.getFileList("0").is_null());
        EXPECT_TRUE(server_->requests().empty());
        EXPECT_NE(LogCapture::since(mark).find("SKYFOLD_APP_SECRET"), std::string::npos);
    }
}

TEST_F(CloudServiceTest, DeadServerGivesNullAfterFiveAttemptsAndSaysItHealsByWaiting) {
    // Port 1 on loopback: nothing listens there.
    UserInfo info = fileRecord();
    info.base_url = "http://127.0.0.1:1";
    ASSERT_TRUE(writeUserInfo(info, sandbox_.userInfoFile()));
    auto api = makeApi();
    const auto mark = LogCapture::size();
    CallFailure failure = CallFailure::None;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(api->getFileList("0", &failure).is_null());
    EXPECT_EQ(failure, CallFailure::Transient);
    // Five attempts with their waits; the same failure is logged once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
    EXPECT_EQ(count(LogCapture::since(mark), "HTTP Error: POST request failed: "), 1u) << LogCapture::since(mark);
}

TEST_F(CloudServiceTest, StalledServerIsAbandoned) {
    HttpLimits quick;
    quick.stallSeconds = 1;
    auto api = makeApi(quick);
    server_->setFaults(ListPath, json::array({{{"delay_ms", 2500}}}));
    const auto mark = LogCapture::size();
    // The stalled attempt is given up; the next attempt is answered normally.
    EXPECT_TRUE(api->getFileList("0").is_object());
    EXPECT_NE(LogCapture::since(mark).find("HTTP Error: POST request failed: "), std::string::npos);
}

}  // namespace
}  // namespace skyfold

namespace skyfold {
namespace {

// A redirect may lead anywhere: the user's tokens go to the service's own origin only.
TEST_F(CloudServiceTest, TokensNeverFollowARedirectToAnotherOrigin) {
    testsupport::CloudServer other;
    if (!other.started()) GTEST_SKIP() << other.skipReason();
    struct Case {
        const char* name;
        testsupport::CloudServer* target;
        bool tokensSent;
    };
    const Case cases[] = {
        {"same origin", server_.get(), true},
        {"another origin", &other, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->clearRequests();
        other.clearRequests();
        server_->setFaults(ListPath, json::array({{{"http_status", 307}, {"body", ""},
                                                   {"location", c.target->baseUrl() + ListPath}}}));
        HttpClient client;
        client.setBaseUrl(server_->baseUrl());
        client.appendHeader("Authorization: access-secret");
        client.appendHeader("userToken: user-secret");
        const HttpResponse response = client.post(ListPath, "parentFolderId=0");
        EXPECT_NE(response.status, 307);
        const json seen = c.target->requests();
        ASSERT_FALSE(seen.empty());
        const json& last = seen.back();
        EXPECT_EQ(last["authorization"], c.tokensSent ? "access-secret" : "");
        EXPECT_EQ(last["userToken"], c.tokensSent ? "user-secret" : "");
    }
}

}  // namespace
}  // namespace skyfold
