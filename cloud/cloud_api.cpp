#include "cloud/cloud_api.h"
#include "cloud/service_probe.h"

#include <cstdlib>
#include <thread>

#include "cloud/failure_text.h"
#include "cloud/hashing.h"
#include "cloud/log_masking.h"
#include "cloud/request_signing.h"
#include "log/log_statement.h"
#include "platform/text.h"

namespace skyfold {
namespace {

constexpr int MaxAttempts = 5;

std::string compactJson(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

CloudApiSettings CloudApiSettings::fromEnvironment() {
    CloudApiSettings settings;
    if (const char* secret = std::getenv("SKYFOLD_APP_SECRET")) settings.appSecret = secret;
    // SKYFOLD_STALL_SECONDS (at least 1): how long a transfer may move no byte before it is
    // abandoned; fault campaigns shorten it so that stalled replies cost seconds, not minutes.
    if (const char* value = std::getenv("SKYFOLD_STALL_SECONDS")) {
        char* end = nullptr;
        const long seconds = std::strtol(value, &end, 10);
        if (end != value && *end == '\0' && seconds >= 1) settings.limits.stallSeconds = seconds;
    }
    // SKYFOLD_REQUEST_RETRY_MS (at least 1): the pause between two attempts of one request.
    if (const char* value = std::getenv("SKYFOLD_REQUEST_RETRY_MS")) {
        char* end = nullptr;
        const long ms = std::strtol(value, &end, 10);
        if (end != value && *end == '\0' && ms >= 1) settings.retryWait = std::chrono::milliseconds(ms);
    }
    return settings;
}

CloudApi::CloudApi(CloudApiSettings settings)
    : settings_(std::move(settings)),
      secretUsable_(isValidAppSecret(settings_.appSecret)),
      share_(std::make_shared<ConnectionShare>()) {
    client_.setLimits(settings_.limits);
    client_.setShare(share_);
    client_.reset();
    if (!secretUsable_)
        LogStatementA(ERR) << "SKYFOLD_APP_SECRET is missing or is not 28 lowercase hexadecimal characters: "
                              "service requests cannot be signed and none will be sent" << std::endl;
    loadUserInfo();
}

std::filesystem::path CloudApi::settingsFile() const {
    if (!settings_.userInfoFile.empty()) return settings_.userInfoFile;
    return userInfoPath().value_or(std::filesystem::path());
}

void CloudApi::ensureLoaded() {
    if (!loaded_.load()) loadUserInfo();
}

void CloudApi::loadUserInfo() {
    MutexLock lock(serviceLock_);
    loadUserInfoLocked();
}

void CloudApi::loadUserInfoLocked() {
    const std::filesystem::path file = settingsFile();
    std::string raw;
    if (file.empty() || !readUserInfo(info_, file, &raw)) {
        if (settings_.notify) settings_.notify(L"请先登录Lumo笔记");
        loaded_.store(false);
        LogStatementA(ERR) << "Load user info failed, please check your configuration." << std::endl;
        return;
    }
    LogStatementA(INF) << "用户信息, userId: " << info_.userId << ", refreshToken: " << CredentialMask
                       << ", userToken: " << CredentialMask << ", sn: " << info_.sn << ", token: " << CredentialMask
                       << ", baseUrl: " << info_.base_url << ", ctx: " << info_.ctx_path << std::endl;
    lastFileText_ = std::move(raw);
    loaded_.store(true);
    publishUserIdLocked();
    if (info_.base_url.empty()) throw HttpClientError("Base URL cannot be empty");
    client_.setBaseUrl(info_.base_url);
    resetRequestHeadersLocked();
}

void CloudApi::publishUserIdLocked() {
    MutexLock lock(statusLock_);
    statusUserId_ = info_.userId;
    statusBaseUrl_ = info_.base_url;
}

std::string CloudApi::signedInUserId() const {
    MutexLock lock(statusLock_);
    return statusUserId_;
}

bool CloudApi::serviceAcceptsConnections(std::chrono::milliseconds timeout) const {
    std::string baseUrl;
    {
        MutexLock lock(statusLock_);
        baseUrl = statusBaseUrl_;
    }
    return !baseUrl.empty() && acceptsConnections(baseUrl, timeout);
}

void CloudApi::noteRequestEnded(bool answered) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    if (answered) lastAnswerMs_.store(now);
    lastAnswered_.store(answered);
    lastRequestMs_.store(now);
}

CloudApi::ServiceContact CloudApi::serviceContact() const {
    const auto at = [](std::int64_t ms) -> std::optional<std::chrono::system_clock::time_point> {
        if (ms == 0) return std::nullopt;
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
    };
    ServiceContact contact;
    contact.lastRequest = at(lastRequestMs_.load());
    contact.lastAnswered = lastAnswered_.load();
    contact.lastAnswer = at(lastAnswerMs_.load());
    return contact;
}

UserInfo CloudApi::userInfo() const {
    MutexLock lock(serviceLock_);
    return info_;
}

void CloudApi::resetRequestHeaders() {
    MutexLock lock(serviceLock_);
    resetRequestHeadersLocked();
}

void CloudApi::resetRequestHeadersLocked() {
    client_.reset();
    client_.appendHeader("Content-Type: application/x-www-form-urlencoded; charset=utf-8");
    client_.appendHeader("Authorization: " + info_.token);
    client_.appendHeader("userToken: " + info_.userToken);
}

std::string CloudApi::signRequest(nlohmann::json payload) const {
    const std::int64_t now = settings_.clock ? settings_.clock() : currentTimeMillis();
    const std::string timestamp = std::to_string(now);
    return signPayload(std::move(payload), settings_.appSecret, timestamp, buildNonce(timestamp));
}

std::string CloudApi::maskCredentials(std::string text) const {
    return maskSecretValues(std::move(text), {info_.token, info_.userToken, info_.refresh_token});
}

void CloudApi::openSignIn() {
    std::string location;
    {
        MutexLock lock(serviceLock_);
        location = info_.ctx_path;
    }
    if (settings_.openSignIn)
        settings_.openSignIn(location);
    else
        openSignInLocation(location);
}

std::unique_ptr<HttpClient> CloudApi::takeServiceClient() {
    {
        MutexLock lock(poolLock_);
        if (!idleServiceClients_.empty()) {
            std::unique_ptr<HttpClient> client = std::move(idleServiceClients_.back());
            idleServiceClients_.pop_back();
            return client;
        }
    }
    auto client = std::make_unique<HttpClient>();
    client->setLimits(settings_.limits);
    client->setShare(share_);
    return client;
}

void CloudApi::returnServiceClient(std::unique_ptr<HttpClient> client) {
    // A few idle clients are kept; their connections stay in the share either way.
    constexpr std::size_t KeptIdle = 8;
    MutexLock lock(poolLock_);
    if (idleServiceClients_.size() < KeptIdle) idleServiceClients_.push_back(std::move(client));
}

nlohmann::json CloudApi::postSigned(const std::string& path, const nlohmann::json& payload, CallFailure* failure,
                                   bool repeatable) {
    return postSignedReading(path, payload, failure, repeatable, nullptr);
}

nlohmann::json CloudApi::postSignedReading(const std::string& path, const nlohmann::json& payload,
                                           CallFailure* failure, bool repeatable, ListedItems* listed) {
    CallFailure scratch = CallFailure::None;
    CallFailure& outcome = failure ? *failure : scratch;
    outcome = CallFailure::Refused;
    if (!secretUsable_) {
        LogStatementA(ERR) << "请求未发送 (" << path << "): SKYFOLD_APP_SECRET is missing or malformed" << std::endl;
        return nullptr;
    }
    struct Lease {
        CloudApi& api;
        std::unique_ptr<HttpClient> client;
        ~Lease() { api.returnServiceClient(std::move(client)); }
    } lease{*this, takeServiceClient()};
    HttpClient& client = *lease.client;
    // While the service is unreachable every attempt fails alike: one line says so (however
    // long each attempt took).
    std::string lastError;
    UserInfo used;  // the credentials of the attempt, copied under the service lock
    auto mask = [&used](std::string text) {
        return maskSecretValues(std::move(text), {used.token, used.userToken, used.refresh_token});
    };
    auto logOnce = [&lastError](const char* prefix, const std::string& text) {
        std::string same = failureWithoutDurations(text);
        if (same == lastError) return;
        lastError = std::move(same);
        LogStatementA(ERR) << prefix << text << std::endl;
    };
    for (int attempt = 0; attempt < MaxAttempts; ++attempt) {
        std::string body;
        // Until the service's own envelope comes back, the attempt failed for want of an answer.
        outcome = CallFailure::Transient;
        try {
            {
                MutexLock lock(serviceLock_);
                used = info_;
            }
            client.setBaseUrl(used.base_url);
            client.reset();
            client.appendHeader("Content-Type: application/x-www-form-urlencoded; charset=utf-8");
            client.appendHeader("Authorization: " + used.token);
            client.appendHeader("userToken: " + used.userToken);
            // Every attempt is signed anew: a new timestamp and a new nonce.
            body = signRequest(payload);
            HttpResponse response;
            try {
                response = client.post(path, body);
            } catch (const HttpClientError&) {
                noteRequestEnded(false);
                throw;
            }
            noteRequestEnded(true);
            // A reply that is not the service's envelope (a proxy's error page, a cut reply) is
            // no answer from the service: it heals by waiting.
            nlohmann::json reply =
                listed ? parseListingReply(response.body, *listed) : nlohmann::json::parse(response.body);
            const int code = reply.at("code").get<int>();
            answered_.fetch_add(1);
            switch (code) {
            case 200: {
                outcome = CallFailure::None;
                auto data = reply.find("data");
                return data == reply.end() ? nlohmann::json() : std::move(*data);  // a listing is large: no copy
            }
            case 401:
            case 406: {
                outcome = CallFailure::Refused;
                {
                    MutexLock lock(serviceLock_);
                    // Another request refreshed the credentials meanwhile: they are tried first.
                    if (info_.token != used.token || info_.userToken != used.userToken ||
                        info_.base_url != used.base_url)
                        continue;
                    // A newer sign-in written by the notes application is tried before a refresh.
                    if (adoptNewerSignInLocked()) continue;
                    bool unanswered = false;
                    const bool refreshed =
                        code == 401 ? refreshAccessTokenLocked(&unanswered) : refreshUserTokenLocked(&unanswered);
                    if (refreshed) continue;
                    // A refresh the service did not answer refused nothing: the call waits
                    // for the service as after any transport failure, with no sign-in page.
                    if (unanswered) {
                        outcome = CallFailure::Transient;
                        break;
                    }
                }
                outcome = CallFailure::Refused;
                openSignIn();  // outside the service lock
                return nullptr;
            }
            case 0:
                outcome = CallFailure::Refused;
                return nullptr;
            default: {
                // Every attempt carries a nonce of its own: a nonce the service says it has seen
                // means the transport delivered one attempt twice (a resend on a dead reused
                // connection). A request that may be carried out twice goes again, signed anew;
                // one that creates an item is left for the caller, which finds out whether the
                // first copy made it.
                const std::string msg = reply.is_object() ? reply.value("msg", std::string()) : std::string();
                if (repeatable && msg.find("nonce") != std::string::npos) {
                    logOnce("请求被拒绝 (nonce): ", path);
                    break;
                }
                // The service answered and said no: a refusal, whatever the code.
                outcome = CallFailure::Refused;
                LogStatement(INF) << L"data=" << utf8ToWide(mask(maskTokensInReply(compactJson(payload)))) << std::endl;
                LogStatement(INF) << L"API Error， url: " << utf8ToWide(path) << L"\n"
                                  << L"Data           : " << utf8ToWide(mask(maskTokensInForm(body))) << L"\n"
                                  << L"Authorization  : " << utf8ToWide(CredentialMask) << L"\n"
                                  << L"UserToken      : " << utf8ToWide(CredentialMask) << L"\n";
                LogStatement(INF) << L"result:" << utf8ToWide(mask(maskTokensInReply(response.body))) << std::endl;
                return nullptr;
            }
            }
        } catch (const HttpClientError& e) {
            logOnce("HTTP Error: ", mask(e.what()));
            if (!repeatable) return nullptr;
        } catch (const std::exception& e) {
            logOnce("请求异常: ", mask(e.what()));
            if (!repeatable) return nullptr;
        }
        std::this_thread::sleep_for(settings_.retryWait);
    }
    return nullptr;
}

}  // namespace skyfold
