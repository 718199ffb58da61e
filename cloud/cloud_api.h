// CloudApi: the client of the notes service. The host owns the process-wide one
// (host/process_cloud.h) and hands it down; it is used from the filter's callback threads,
// the task worker and the refresh thread.
//
// Threads and locks:
//  - serviceLock_ guards the user record and serialises the refreshes, the header rebuilds of
//    the refresh client and every read or change of the record. A postSigned holds it only to
//    copy the credentials and to refresh them; its requests go out on a client of the pool of
//    service clients (poolLock_), so several threads' requests run at once.
//  - Every client (service, refresh, transfers) shares one ConnectionShare: connections stay
//    open between requests and any client reuses them.
//  - transferLock_ guards only the table of object-storage clients. Transfers themselves run
//    on their own clients outside both locks, so a long download never blocks a listing.
//  Lock order: serviceLock_ is never taken while transferLock_ is held.
// Errors: service operations never throw; they return the reply's "data", or null for every
// failure, which they have logged. Credentials never reach the log.
// Settings: the application secret comes from SKYFOLD_APP_SECRET (28 lowercase hex); without
// a valid one the client logs that it cannot sign and sends nothing. Tests build their own
// CloudApi with explicit settings instead of the process instance.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/call_failure.h"
#include "cloud/connection_share.h"
#include "cloud/desktop.h"
#include "cloud/http_client.h"
#include "cloud/listing_reader.h"
#include "cloud/user_info.h"
#include "platform/thread_annotations.h"

namespace skyfold {

struct CloudApiSettings {
    // The settings file; empty: userInfoPath() (from the environment) at each load.
    std::filesystem::path userInfoFile;
    std::string appSecret;
    std::function<std::int64_t()> clock;  // milliseconds since the epoch; empty: system clock
    UrlOpener openSignIn;                 // empty: openSignInLocation
    // User-facing events ("please sign in"); empty: only logged. The host sends them to the
    // shell's notifications; called under the service lock, so it must not block.
    UserNotifier notify;
    HttpLimits limits;                    // for the service client and every transfer client
    // The pause and bandwidth limits of the object transfers (null: none); outlives the client.
    TransferGate* gate = nullptr;
    // The pause between two attempts of one service request (SKYFOLD_REQUEST_RETRY_MS, at
    // least 1; tests shorten it).
    std::chrono::milliseconds retryWait{200};

    // SKYFOLD_APP_SECRET, SKYFOLD_STALL_SECONDS, SKYFOLD_REQUEST_RETRY_MS and the default file, clock and opener; no notifier.
    static CloudApiSettings fromEnvironment();
};

class CloudApi {
public:
    // Builds a client and loads the user record once.
    explicit CloudApi(CloudApiSettings settings);
    CloudApi(const CloudApi&) = delete;
    CloudApi& operator=(const CloudApi&) = delete;

    // Reads the settings file. Without a complete record: notifies "请先登录Lumo笔记",
    // logs an ERR line and leaves loaded() false. Otherwise logs the record with its
    // credentials masked, sets loaded() and takes base URL and headers from it.
    void loadUserInfo() EXCLUDES(serviceLock_);
    // loadUserInfo() when no record has been loaded yet.
    void ensureLoaded();

    // The signed form body for `payload` (object or null) at the current time.
    std::string signRequest(nlohmann::json payload) const;
    // One service request with up to five attempts, each signed anew (a new timestamp and
    // nonce); "data" of the reply or null. `failure`, when given, says how a null came about:
    // None for a success (also one without "data"); Transient when no envelope of the service
    // came back (no connection, a time-out, a reset, a reply that is not the JSON envelope, a
    // refresh that got no answer); Refused when the service answered with any other code than
    // 200 (or a refresh was refused). A request that must not be carried out twice
    // (`repeatable` false: it creates an item) is not sent again after a failure that leaves
    // open whether the service got it; the caller finds out before it tries again.
    nlohmann::json postSigned(const std::string& path, const nlohmann::json& payload,
                              CallFailure* failure = nullptr, bool repeatable = true)
        EXCLUDES(serviceLock_, poolLock_);
    // The two refresh requests; normally run by postSigned on reply codes 401 and 406.
    bool RefreshTokenRequest() EXCLUDES(serviceLock_);
    bool RefreshUserTokenRequest() EXCLUDES(serviceLock_);
    void resetRequestHeaders() EXCLUDES(serviceLock_);
    // Opens the record's ctx_path so the user can sign in again.
    void openSignIn() EXCLUDES(serviceLock_);

    // Library operations.
    nlohmann::json getFileList(const std::string& folderCloudId, CallFailure* failure = nullptr);
    // getFileList with the listing's entries read into `listed` as the reply is parsed
    // (parseListingReply): the returned "data" holds an empty "list". `listed` is empty when
    // the result is null.
    nlohmann::json listFolder(const std::string& folderCloudId, ListedItems& listed, CallFailure* failure = nullptr);
    nlohmann::json getCloudBookDetail(const std::string& cloudId, CallFailure* failure = nullptr);
    // Without "cloudId" in the record they create an item: such a save is not sent again
    // after a failure that leaves open whether it was carried out (see postSigned).
    nlohmann::json saveFile(nlohmann::json record, CallFailure* failure = nullptr);
    nlohmann::json saveFold(nlohmann::json record, CallFailure* failure = nullptr);
    // Stores the remaining storage in remainingStorage() (-1 when the request failed).
    void residueUserStorage();

    // Pre-signed URLs for an object: the reply's "data" ({"url": ...}) or null.
    nlohmann::json getUploadUrl(const std::string& objectName, CallFailure* failure = nullptr);
    nlohmann::json getDownloadUrl(const std::string& objectName);

    // The object-storage client of a transfer key, created on first use. The table keeps
    // one reference; the caller's reference keeps the client alive through its transfer
    // even if the entry is released meanwhile. A key must not carry two transfers at once.
    std::shared_ptr<HttpClient> transferClient(const std::wstring& key) EXCLUDES(transferLock_);
    // Cancels the key's transfer, if one runs, and removes the entry.
    void releaseTransferClient(const std::wstring& key) EXCLUDES(transferLock_);
    std::size_t transferClientCount() const EXCLUDES(transferLock_);

    bool loaded() const { return loaded_.load(); }
    // Counts the replies the service has given (any envelope code): a caller that waits for
    // the service to come back sees it move.
    std::uint64_t answeredCount() const { return answered_.load(); }
    // Remaining storage as last reported; negative when unknown, 0 when full.
    std::int64_t remainingStorage() const { return remainingStorage_.load(); }
    // A copy of the user record (taken under the service lock).
    UserInfo userInfo() const EXCLUDES(serviceLock_);

    // For status reports; neither waits for a request in progress.
    struct ServiceContact {
        std::optional<std::chrono::system_clock::time_point> lastRequest;  // when the last one ended
        bool lastAnswered = false;  // whether the service answered it (any reply counts)
        std::optional<std::chrono::system_clock::time_point> lastAnswer;   // the last reply of all
    };
    ServiceContact serviceContact() const;
    // The user id of the record in use; empty while none is loaded.
    std::string signedInUserId() const EXCLUDES(statusLock_);
    // Whether the service's address accepts connections now (a TCP connect, nothing sent);
    // false while no record is loaded. Never waits for a request in progress.
    bool serviceAcceptsConnections(std::chrono::milliseconds timeout) const EXCLUDES(statusLock_);

private:
    std::filesystem::path settingsFile() const;
    void loadUserInfoLocked() REQUIRES(serviceLock_);
    void resetRequestHeadersLocked() REQUIRES(serviceLock_);
    // `unanswered`, when given, is set when the refresh got no readable reply (no connection,
    // a dropped one, a proxy's page): the service was not reached, nothing was refused.
    bool refreshAccessTokenLocked(bool* unanswered = nullptr) REQUIRES(serviceLock_);
    bool refreshUserTokenLocked(bool* unanswered = nullptr) REQUIRES(serviceLock_);
    // Takes the settings file's record when the notes application has written a complete one
    // since the client last read or wrote the file; true when it did.
    bool adoptNewerSignInLocked() REQUIRES(serviceLock_);
    // Writes the refreshed record unless the notes application changed the file since it
    // was last read or written here; then the file's newer sign-in is taken instead.
    void storeRefreshedRecordLocked() REQUIRES(serviceLock_);
    std::string maskCredentials(std::string text) const REQUIRES(serviceLock_);
    // postSigned, with the reply read by parseListingReply into `listed` when it is given.
    nlohmann::json postSignedReading(const std::string& path, const nlohmann::json& payload, CallFailure* failure,
                                     bool repeatable, ListedItems* listed)
        EXCLUDES(serviceLock_, poolLock_);

    // A service client of the pool (made when none is free), and giving it back.
    std::unique_ptr<HttpClient> takeServiceClient() EXCLUDES(poolLock_);
    void returnServiceClient(std::unique_ptr<HttpClient> client) EXCLUDES(poolLock_);

    const CloudApiSettings settings_;
    const bool secretUsable_;
    const std::shared_ptr<ConnectionShare> share_;

    Mutex poolLock_;
    std::vector<std::unique_ptr<HttpClient>> idleServiceClients_ GUARDED_BY(poolLock_);

    mutable Mutex serviceLock_ ACQUIRED_BEFORE(statusLock_);
    HttpClient client_ GUARDED_BY(serviceLock_);
    UserInfo info_ GUARDED_BY(serviceLock_);
    std::string lastFileText_ GUARDED_BY(serviceLock_);  // the file as last read or written
    std::atomic<bool> loaded_{false};

    mutable Mutex transferLock_;
    std::map<std::wstring, std::shared_ptr<HttpClient>> transferClients_ GUARDED_BY(transferLock_);

    std::atomic<std::int64_t> remainingStorage_{-1};

    void noteRequestEnded(bool answered);
    void publishUserIdLocked() REQUIRES(serviceLock_) EXCLUDES(statusLock_);
    // Milliseconds since the epoch, 0 for never.
    std::atomic<std::int64_t> lastRequestMs_{0};
    std::atomic<std::int64_t> lastAnswerMs_{0};
    std::atomic<bool> lastAnswered_{false};
    mutable Mutex statusLock_;  // taken after serviceLock_ when both are held
    std::string statusUserId_ GUARDED_BY(statusLock_);
    std::string statusBaseUrl_ GUARDED_BY(statusLock_);
    std::atomic<std::uint64_t> answered_{0};
};

}  // namespace skyfold
