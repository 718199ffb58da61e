// The two refresh requests run by postSigned: 401 renews the access token, 406 the user
// token (with the refresh token). Both run under the service lock of their caller.
#include "cloud/cloud_api.h"
#include "cloud/log_masking.h"
#include "log/log_statement.h"
#include "platform/text.h"

namespace skyfold {

// The public entry points take serviceLock_; the Locked variants expect their caller to hold it
// already.
bool CloudApi::RefreshTokenRequest() {
    MutexLock lock(serviceLock_);
    return refreshAccessTokenLocked();
}

bool CloudApi::RefreshUserTokenRequest() {
    MutexLock lock(serviceLock_);
    return refreshUserTokenLocked();
}

// Returns true whenever the exchange itself worked, even when the service refused: the
// caller then tries again with the old token until its attempts are used up.
bool CloudApi::refreshAccessTokenLocked(bool* unanswered) {
    // unanswered is only ever set to true, never reset, so the caller must start it at false.
    try {
        const std::string body = signRequest(nullptr);
        resetRequestHeadersLocked();
        HttpResponse response = client_.post("/auth/oauth/token", body);
        // Tokens in the reply are masked before it reaches the log.
        LogStatement(INF) << L"RefreshTokenRequest Response [" << response.status << L"]:\n"
                          << utf8ToWide(maskCredentials(maskTokensInReply(response.body))) << std::endl;
        const nlohmann::json reply = nlohmann::json::parse(response.body);
        // The service code is read from the JSON body, not the HTTP status. Only 200 replaces the
        // token; any other code still returns true.
        if (reply.at("code").get<int>() == 200) {
            info_.token = reply.at("data").at("access_token").get<std::string>();
            // Headers are reset again after info_.token changes, before the record is stored.
            resetRequestHeadersLocked();
            storeRefreshedRecordLocked();
        }
        return true;
    } catch (const HttpClientError& e) {
        // A transport error or an unparsable reply counts as unanswered. A reply missing "code" or
        // "data", or with a value of the wrong type, throws json out_of_range or type_error
        // instead, reaches the last handler, leaves unanswered unset and returns false.
        if (unanswered != nullptr) *unanswered = true;
        LogStatementA(ERR) << "HTTP Error: " << maskCredentials(e.what()) << std::endl;
    } catch (const nlohmann::json::parse_error& e) {
        if (unanswered != nullptr) *unanswered = true;
        LogStatementA(ERR) << "请求异常: " << maskCredentials(e.what()) << std::endl;
    } catch (const std::exception& e) {
        LogStatementA(ERR) << "请求异常: " << maskCredentials(e.what()) << std::endl;
    }
    return false;
}

// Unlike the access-token refresh, a non-200 code returns false here.
bool CloudApi::refreshUserTokenLocked(bool* unanswered) {
    try {
        nlohmann::json payload = {
            {"userId", info_.userId}, {"refreshToken", info_.refresh_token}, {"sn", info_.sn}};
        // The user id, the current refresh token and sn form the signed payload; the log line
        // below masks the tokens in the form body.
        const std::string body = signRequest(std::move(payload));
        resetRequestHeadersLocked();
        LogStatementA(INF) << "RefreshUserTokenRequest data=" << maskCredentials(maskTokensInForm(body)) << std::endl;
        HttpResponse response = client_.post("/user/refreshToken", body);
        LogStatement(INF) << L"RefreshUserTokenRequest Response [" << response.status << L"]:\n"
                          << utf8ToWide(maskCredentials(maskTokensInReply(response.body))) << std::endl;
        const nlohmann::json reply = nlohmann::json::parse(response.body);
        if (reply.at("code").get<int>() != 200) return false;
        const nlohmann::json& data = reply.at("data");
        // Both the user token and the refresh token are replaced; the old refresh token is not
        // sent again.
        info_.userToken = data.at("userToken").get<std::string>();
        info_.refresh_token = data.at("refreshToken").get<std::string>();
        resetRequestHeadersLocked();
        storeRefreshedRecordLocked();
        return true;
    } catch (const HttpClientError& e) {
        if (unanswered != nullptr) *unanswered = true;
        LogStatementA(ERR) << "HTTP Error: " << maskCredentials(e.what()) << std::endl;
    } catch (const nlohmann::json::parse_error& e) {
        if (unanswered != nullptr) *unanswered = true;
        LogStatementA(ERR) << "请求异常: " << maskCredentials(e.what()) << std::endl;
    } catch (const std::exception& e) {
        LogStatementA(ERR) << "请求异常: " << maskCredentials(e.what()) << std::endl;
    }
    return false;
}

// Fields missing from the file keep their in-memory values, because parsing starts from a copy of
// info_. The method returns false when there is no settings path, the file is unreadable or
// incomplete, or its text equals what was last read or written.
bool CloudApi::adoptNewerSignInLocked() {
    const std::filesystem::path file = settingsFile();
    if (file.empty()) return false;
    UserInfo onDisk = info_;
    std::string text;
    if (!readUserInfo(onDisk, file, &text) || text == lastFileText_) return false;
    info_ = onDisk;
    lastFileText_ = text;
    // The adopted record replaces all of info_, so the published user id, the client's base URL
    // and the headers are all refreshed from it.
    publishUserIdLocked();
    client_.setBaseUrl(info_.base_url);
    resetRequestHeadersLocked();
    LogStatementA(INF) << "user_info was changed by the notes application; its sign-in is used" << std::endl;
    return true;
}

void CloudApi::storeRefreshedRecordLocked() {
    const std::filesystem::path file = settingsFile();
    if (file.empty()) return;
    // The notes application may have written the file since we last read or wrote it: a
    // newer sign-in must not be overwritten with credentials refreshed from the old one.
    if (adoptNewerSignInLocked()) return;
    std::string text;
    UserInfo scratch;
    // A readable, complete file or any non-empty text counts as present. A missing or empty file
    // skips the check and is written. A non-empty but incomplete file that differs from
    // lastFileText_ is left alone.
    if (readUserInfo(scratch, file, &text) || !text.empty()) {
        if (text != lastFileText_) {
            LogStatementA(INF) << "user_info was changed by the notes application; refreshed credentials are kept in "
                                  "memory only"
                               << std::endl;
            return;
        }
    }
    // lastFileText_ changes only when the write succeeds; after a failed write the next comparison
    // still uses the older text.
    if (writeUserInfo(info_, file)) lastFileText_ = formatUserInfo(info_);
}

}  // namespace skyfold
