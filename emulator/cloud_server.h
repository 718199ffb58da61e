// skyfold-cloud's HTTP server: the signed service API, the pre-signed object store and the
// test API, on 127.0.0.1 only, over HTTP or (with a certificate and key) HTTPS.
//
// Ownership: the server owns its store, object folder, fault queue and request log.
// Threads: start() binds; run() blocks in the accept loop (requests are served on a pool
// of worker threads); stop() may be called from any thread and makes run() return.
// Errors: the constructor and start() throw std::runtime_error with a readable message;
// requests never throw, every failure becomes a reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "emulator/connection_tally.h"
#include "emulator/fault_queue.h"
#include "emulator/form_body.h"
#include "emulator/library_store.h"
#include "emulator/nonce_cache.h"
#include "emulator/object_store.h"
#include "emulator/object_traffic.h"
#include "emulator/presigned_url.h"
#include "emulator/request_log.h"

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace skyfold::emulator {

inline constexpr std::int64_t kDefaultQuotaBytes = 1LL << 30;           // 1 GiB per new user
inline constexpr std::int64_t kDefaultTokenTtlMs = 24LL * 3600 * 1000;  // one day
inline constexpr std::int64_t kDefaultTimestampWindowMs = 5LL * 60 * 1000;
inline constexpr std::int64_t kMaxUrlTtlS = 7LL * 24 * 3600;
inline constexpr std::size_t kMaxFormBytes = 64 * 1024;
inline constexpr std::size_t kMaxTestJsonBytes = 1024 * 1024;

std::int64_t nowMs();
std::filesystem::path databasePath(const std::filesystem::path& dataDir);
std::filesystem::path objectFolder(const std::filesystem::path& dataDir);
// Creates the folder (and parents) when missing, mode 0700; returns it. Throws filesystem_error.
std::filesystem::path prepareFolder(const std::filesystem::path& dir);

struct ServerOptions {
    std::filesystem::path dataDir;
    std::string appSecret;
    std::string adminToken;          // empty: the test API is off
    int port = 0;                    // 0: an ephemeral port
    std::string publicUrl;           // the address clients reach it at, for signed URLs; empty: its own
    std::filesystem::path certFile;  // both set: HTTPS
    std::filesystem::path keyFile;
    // A request on whose connection nothing moves for this long (a body that stops coming, a
    // reply nobody reads) is given up, as a web server gives up an idle client.
    int idleTimeoutSeconds = 30;
};

// Values the test API may change while the server runs.
struct RuntimeSettings {
    std::atomic<std::int64_t> accessTokenTtlMs{kDefaultTokenTtlMs};
    std::atomic<std::int64_t> userTokenTtlMs{kDefaultTokenTtlMs};
    std::atomic<std::int64_t> urlTtlS{0};  // 0: the lifetime the client asks for (capped)
    std::atomic<std::int64_t> timestampWindowMs{kDefaultTimestampWindowMs};
    // The envelope code of a refused replay (a nonce already seen, a timestamp outside the
    // window): 403 by default; a strict service may answer 500 like any other refusal.
    std::atomic<std::int64_t> replayCode{403};
    // 1: a saved record holding a member that its shape does not list is refused (400).
    std::atomic<std::int64_t> strictShapes{0};
    // 1: object GETs ignore a Range header and send the whole object with 200, as some stores
    // do; 0: a single byte range is answered with 206 (or 416 past the end).
    std::atomic<std::int64_t> ignoreRanges{0};
};

// A service failure: the envelope code and a message for "msg".
struct ServiceError {
    int code;
    std::string message;
};

// What an operation answers as "data": a JSON value, or its text already serialised (the
// folder listing, which is written straight from the database rows).
struct ServiceData {
    ServiceData(nlohmann::json v) : value(std::move(v)) {}  // NOLINT: handlers return JSON values
    static ServiceData serialized(std::string text) {
        ServiceData data(nullptr);
        data.text = std::move(text);
        return data;
    }
    nlohmann::json value;
    std::string text;  // used instead of `value` when not empty
};

// A finished envelope: its code (for the request log) and its text.
struct EnvelopeText {
    int code;
    std::string body;
};

class CloudServer {
public:
    explicit CloudServer(ServerOptions options);
    ~CloudServer();
    CloudServer(const CloudServer&) = delete;
    CloudServer& operator=(const CloudServer&) = delete;

    int start();  // binds 127.0.0.1 and returns the port
    void run();   // serves until stop()
    void stop();
    // start() plus run() on a thread of the server's own (joined by stop() or the destructor).
    int startInBackground();
    std::string baseUrl() const;

    LibraryStore& store() { return *store_; }

private:
    enum class Auth { Signed, RefreshAccess, RefreshUser };
    struct Caller {
        std::string userId;
    };
    using Handler = ServiceData (CloudServer::*)(const Caller&, const SignedForm&);
    struct Endpoint {
        std::string path;
        std::set<std::string, std::less<>> keys;
        Auth auth;
        Handler handler;
    };

    void registerRoutes();
    // Service API (service_api.cpp)
    void serveEndpoint(const Endpoint& endpoint, const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader);
    EnvelopeText verifyAndRun(const Endpoint& endpoint, const httplib::Request& req,
                              const std::optional<SignedForm>& form, const std::string& parseError);
    Caller authenticate(const Endpoint& endpoint, const httplib::Request& req, const SignedForm& form);
    ServiceData refreshAccessToken(const Caller& caller, const SignedForm& form);
    ServiceData refreshUserToken(const Caller& caller, const SignedForm& form);
    ServiceData getFileList(const Caller& caller, const SignedForm& form);
    ServiceData getCloudBookDetail(const Caller& caller, const SignedForm& form);
    ServiceData saveFile(const Caller& caller, const SignedForm& form);
    ServiceData saveFold(const Caller& caller, const SignedForm& form);
    nlohmann::json saveRecord(const Caller& caller, const SignedForm& form, bool folder);
    // A library record as the service answers it (getCloudBookDetail, saveFile, saveFold).
    static nlohmann::json recordJson(const LibraryRecord& r);
    ServiceData residueUserStorage(const Caller& caller, const SignedForm& form);
    ServiceData getUploadUrl(const Caller& caller, const SignedForm& form);
    ServiceData getDownloadUrl(const Caller& caller, const SignedForm& form);
    std::string objectUrl(const std::string& method, const SignedForm& form, const std::string& objectName,
                          const std::string& userId);
    // Object store (object_api.cpp)
    bool applyObjectFault(const httplib::Request& req, httplib::Response& res, Fault* shaping);
    void serveObjectGet(const httplib::Request& req, httplib::Response& res);
    void serveObjectPut(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
    // Answers "Expect: 100-continue": 100 to go on, or the refusal (bad URL, no room) before
    // the uploader sends its body.
    int screenUpload(const httplib::Request& req, httplib::Response& res);
    // Test API (test_api.cpp)
    void registerTestRoutes();
    bool admitTestRequest(const httplib::Request& req, httplib::Response& res);

    ServerOptions options_;
    std::unique_ptr<LibraryStore> store_;
    ObjectStore objects_;
    UrlSigner urlSigner_;
    NonceCache nonces_;
    FaultQueue faults_;
    RequestLog requestLog_;
    ConnectionTally connections_;
    ObjectTraffic traffic_;
    RuntimeSettings settings_;
    std::unique_ptr<httplib::Server> http_;
    int port_ = 0;
    std::thread background_;
};

}  // namespace skyfold::emulator
