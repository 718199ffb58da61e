// Test support: a real skyfold-cloud process and a private sandbox for tests that need the
// service. Used by the cloud client's tests and by later subsystems' tests.
//
//   skyfold::testsupport::Sandbox box;                 // temp HOME, XDG_*, TMPDIR
//   skyfold::testsupport::CloudServer server;          // skyfold-cloud serve, ephemeral port
//   if (!server.started()) GTEST_SKIP() << server.skipReason();
//   server.createUser(box.userInfoFile());             // user + user_info in the sandbox
//   server.setFaults("/note/cloudBook/getFileList", R"([{"code":401}])"_json);
//
// CloudServer starts <build>/skyfold-cloud serve in a fresh temp data folder on 127.0.0.1
// with a random admin token and application secret, waits (at most 15 s) for its
// "listening on" line, and on destruction stops it (SIGTERM, then SIGKILL) and removes the
// folder. started() is false only when the binary does not exist (skipReason() says so);
// any other start failure throws std::runtime_error with the server's output.
// Test API calls throw std::runtime_error on a transport failure or a non-2xx answer.
// Sandbox changes this process's environment (setenv) and restores it on destruction: use one
// at a time per process. Neither class is thread-safe; both clean up after themselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

namespace skyfold::testsupport {

// A fresh temp folder (mkdtemp), removed with its content on destruction.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "skyfold-test");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_RUNTIME_DIR and TMPDIR pointed
// at folders of a fresh temp folder.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& root() const { return root_.path(); }
    std::filesystem::path home() const { return root() / "home"; }
    std::filesystem::path configHome() const { return root() / "config"; }
    std::filesystem::path tmp() const { return root() / "tmp"; }
    // <config>/brivon/user_info, where the client looks for the user record.
    std::filesystem::path userInfoFile() const { return configHome() / "brivon" / "user_info"; }

private:
    TempFolder root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The answer of a test API call.
struct TestApiReply {
    long status = 0;
    std::string body;
};

class CloudServer {
public:
    struct Options {
        // Both set: serve https with this certificate (PEM); the test API trusts it.
        std::filesystem::path certFile;
        std::filesystem::path keyFile;
        // Above 0: skyfold-cloud's --idle-timeout (how long a stalled request is held).
        int idleTimeoutSeconds = 0;
    };
    CloudServer() : CloudServer(Options{}) {}
    explicit CloudServer(const Options& options);
    ~CloudServer();
    CloudServer(const CloudServer&) = delete;
    CloudServer& operator=(const CloudServer&) = delete;

    static std::filesystem::path binaryPath();  // <build>/skyfold-cloud
    bool started() const { return pid_ > 0 || !baseUrl_.empty(); }
    // Ends the server (SIGTERM, then SIGKILL), keeping its data; start() runs it again on the
    // same port with the same data, secret and admin token (queued faults and pre-signed URLs
    // do not survive). Both do nothing when already in that state.
    void stop();
    void start();
    bool running() const { return pid_ > 0; }
    const std::string& skipReason() const { return skipReason_; }

    const std::string& baseUrl() const { return baseUrl_; }  // http(s)://127.0.0.1:PORT
    const std::string& appSecret() const { return appSecret_; }
    const std::string& adminToken() const { return adminToken_; }
    const std::filesystem::path& dataFolder() const { return data_.path(); }

    // skyfold-cloud create-user: makes the user and writes its user_info (mode 0600).
    void createUser(const std::filesystem::path& userInfoFile, const std::string& userId = "u1000",
                    const std::string& ctxPath = "");

    // Test API (see emulator/README.md).
    nlohmann::json records();
    nlohmann::json requests();
    // {"connections": distinct client connections, "requests": service and object requests}
    // since the last clearRequests.
    nlohmann::json connections();
    // {"received", "sent"}: object body bytes the uploads brought in and the downloads sent.
    nlohmann::json transfers();
    void clearRequests();
    void setConfig(const nlohmann::json& config);
    void setFaults(const std::string& path, const nlohmann::json& replies);
    void clearFaults();
    // Ends the delays and stalls under way now: a test holds a transfer for its checks, then
    // lets it finish without waiting the rest of the pause.
    void releaseWaits();
    std::string createFolder(const std::string& parentFolderId, const std::string& name);
    // Returns {"cloudId", "fileUrl"}.
    nlohmann::json createFile(const std::string& parentFolderId, const std::string& name, const std::string& content);
    std::string object(const std::string& name);
    // Changes as another device makes them; each returns the changed record. The item's
    // "lastModified" becomes `lastModified` (milliseconds), or now when it is negative.
    nlohmann::json renameItem(const std::string& cloudId, const std::string& name, std::int64_t lastModified = -1);
    nlohmann::json moveItem(const std::string& cloudId, const std::string& parentFolderId,
                            std::int64_t lastModified = -1);
    nlohmann::json deleteItem(const std::string& cloudId, std::int64_t lastModified = -1);
    nlohmann::json replaceContent(const std::string& cloudId, const std::string& content,
                                  std::int64_t lastModified = -1);
    void expireTokens(const std::string& which);

    // Any call with the admin token; no status check.
    TestApiReply call(const std::string& method, const std::string& pathAndQuery, const std::string& body = "");

private:
    void launch(const std::string& port);
    TestApiReply checked(const std::string& method, const std::string& pathAndQuery, const std::string& body = "");

    TempFolder data_;
    Options options_;
    pid_t pid_ = -1;
    std::string skipReason_;
    std::string baseUrl_;
    std::string appSecret_;
    std::string adminToken_;
};

// A self-signed certificate for 127.0.0.1 (openssl command-line tool), written as
// cert.pem and key.pem into `folder`; false when openssl is not available.
bool makeLoopbackCertificate(const std::filesystem::path& folder);

// n random bytes as 2n lowercase hex characters (from /dev/urandom).
std::string randomHex(std::size_t bytes);

}  // namespace skyfold::testsupport
