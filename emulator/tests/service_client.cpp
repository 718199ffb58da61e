/*
 * Gives the tests a libcurl HTTP client, SHA-256 and MD5 hex helpers over OpenSSL, the signed form
 * bodies and nonces the service checks, and a fixture that runs one server per test. SetUp makes a
 * temporary data directory and seeds user u100 in the store before the server starts, keeping its
 * tokens as session_. call and callAs sign parameters with signedBody and send them through post,
 * which adds both token headers, and then httpCall. admin and adminRaw reach the test API with the
 * admin token header, and TearDown stops the server before removing its directory.
 */
#include "service_client.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <random>

namespace skyfold::emulator::testing {
namespace {

// Serves as both curl's body and header callback, appending the bytes to the std::string given as
// user data. Returning the full count lets the transfer go on.
size_t appendBody(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

std::string hexDigest(const EVP_MD* md, const std::string& text, bool upper) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // EVP_Digest writes size bytes: 32 for SHA-256 and 16 for MD5. The hex text is therefore 64 or
    // 32 characters, two digits per byte, high nibble first.
    EVP_Digest(text.data(), text.size(), out, &size, md, nullptr);
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex.push_back(digits[out[i] >> 4]);
        hex.push_back(digits[out[i] & 15]);
    }
    return hex;
}

}  // namespace

HttpReply httpCall(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                   const std::string& body) {
    HttpReply reply;
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // NOSIGNAL keeps curl from using signals, which matters on test threads. The 30 s timeout
    // bounds a hung server.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    // Raw header lines, the status line included, go into reply.headers for header() to parse.
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    // POST and PUT pass the body with an explicit size, so binary content with NUL bytes goes
    // through whole.
    if (method == "POST" || method == "PUT") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        const bool expectGiven = std::any_of(headers.begin(), headers.end(),
                                             [](const std::string& h) { return h.rfind("Expect:", 0) == 0; });
        if (!expectGiven) list = curl_slist_append(list, "Expect:");  // no 100-continue wait unless asked
    } else if (method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    reply.rc = curl_easy_perform(curl);
    // rc keeps curl's transfer result, which is an error for a dropped or cut reply even when a
    // status code was read.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

// Scans CRLF-separated lines and returns the value of the first line whose name matches without
// regard to case. Requiring the colon at exactly name's length stops a longer header name from
// matching. Leading spaces of the value are skipped, and an absent header gives an empty string,
// which tests use to check absence.
std::string HttpReply::header(const std::string& name) const {
    std::size_t at = 0;
    while (at < headers.size()) {
        std::size_t end = headers.find("\r\n", at);
        if (end == std::string::npos) end = headers.size();
        const std::string line = headers.substr(at, end - at);
        const std::size_t colon = line.find(':');
        if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
            std::size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ') ++v;
            return line.substr(v);
        }
        at = end + 2;
    }
    return {};
}

std::string sha256UpperHex(const std::string& text) { return hexDigest(EVP_sha256(), text, true); }
std::string md5LowerHex(const std::string& text) { return hexDigest(EVP_md5(), text, false); }

std::int64_t clockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string signedBody(std::map<std::string, std::string> params, const std::string& secret,
                       const std::string& timestamp, const std::string& nonce) {
    // Adds the fixed appKey and istv, the timestamp and nonce, and drops any sign passed in.
    // Values are joined unencoded in key order: {userId:u100} with timestamp T and nonce N signs
    // "appKey=…&istv=s&nonce=N&timestamp=T&userId=u100&secret=S". The body is the same text with
    // sign in its sorted place.
    params["appKey"] = "deh-xt";
    params["istv"] = "s";
    params["timestamp"] = timestamp;
    params["nonce"] = nonce;
    params.erase("sign");
    std::string text;
    for (const auto& [k, v] : params) text += (text.empty() ? "" : "&") + k + "=" + v;  // std::map: sorted
    params["sign"] = sha256UpperHex(text + "&secret=" + secret);
    std::string body;
    for (const auto& [k, v] : params) body += (body.empty() ? "" : "&") + k + "=" + v;
    return body;
}

std::string freshNonce() {
    // Each thread gets one engine, seeded once. Hashing its output together with the clock gives
    // 32 lowercase hex digits, the form the nonce check accepts.
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    return md5LowerHex(std::to_string(engine()) + std::to_string(clockMs()));
}

void ServerFixture::SetUp() {
    char pattern[] = "/tmp/skyfold-cloud-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ServerOptions options;
    options.dataDir = dir_ / "data";
    options.appSecret = kSecret;
    options.adminToken = kAdminToken;
    server_ = std::make_unique<CloudServer>(options);
    // The user is created directly in the store before the server starts, so its tokens exist
    // before the first request.
    const UserCredentials c = server_->store().createUser("u100", kDefaultQuotaBytes, nowMs());
    session_ = Session{c.userId, c.accessToken, c.userToken, c.refreshToken, c.sn};
    server_->startInBackground();
    base_ = server_->baseUrl();
}

void ServerFixture::TearDown() {
    if (server_) server_->stop();
    server_.reset();
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

HttpReply ServerFixture::post(const std::string& path, const std::string& body, const Session& session) {
    return httpCall("POST", base_ + path,
                    {"Content-Type: application/x-www-form-urlencoded; charset=utf-8",
                     "Authorization: " + session.token, "userToken: " + session.userToken},
                    body);
}

nlohmann::json ServerFixture::callAs(const Session& session, const std::string& path,
                                     std::map<std::string, std::string> params) {
    const HttpReply reply =
        post(path, signedBody(std::move(params), kSecret, std::to_string(clockMs()), freshNonce()), session);
    // A body that is not JSON gives a null json, so tests that compare codes fail instead of
    // throwing.
    return nlohmann::json::parse(reply.body, nullptr, false).is_discarded() ? nlohmann::json()
                                                                            : nlohmann::json::parse(reply.body);
}

nlohmann::json ServerFixture::call(const std::string& path, std::map<std::string, std::string> params) {
    return callAs(session_, path, std::move(params));
}

HttpReply ServerFixture::adminRaw(const std::string& method, const std::string& path, const std::string& body) {
    return httpCall(method, base_ + path, {std::string("X-Test-Token: ") + kAdminToken}, body);
}

nlohmann::json ServerFixture::admin(const std::string& method, const std::string& path, const std::string& body) {
    const HttpReply reply = adminRaw(method, path, body);
    // Any status other than 200 is reported as a failure here. Expected refusals therefore go
    // through adminRaw instead.
    EXPECT_EQ(reply.status, 200) << method << " " << path << ": " << reply.body;
    auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json() : parsed;
}

std::string ServerFixture::topFolder(const std::string& name) {
    // Lists the root folder "0" and returns the cloudId of the item with the given name. On a miss
    // it records a failure and returns an empty string.
    const auto listing = call("/note/cloudBook/getFileList", {{"userId", session_.userId}, {"parentFolderId", "0"}});
    for (const auto& item : listing["data"]["list"]) {
        if (item["name"] == name) return item["cloudId"];
    }
    ADD_FAILURE() << "no top-level folder " << name;
    return {};
}

long ServerFixture::upload(const std::string& objectName, const std::string& content) {
    const auto reply = call("/common/common/getUploadUrl", {{"userId", session_.userId},
                                                            {"dir", "attachment"},
                                                            {"objectName", objectName},
                                                            {"expiration", "86400"},
                                                            {"increment", "0"}});
    // Returns 0 when no upload URL was issued. Otherwise it returns the HTTP status of the PUT to
    // the pre-signed URL, which, unlike the download reply, arrives as a plain string.
    if (reply["code"] != 200) {
        ADD_FAILURE() << "getUploadUrl: " << reply.dump();
        return 0;
    }
    return httpCall("PUT", reply["data"]["url"].get<std::string>(), {}, content).status;
}

}  // namespace skyfold::emulator::testing
