/*
 * Builds and runs the emulated cloud HTTP(S) server on 127.0.0.1. The constructor prepares the
 * data folder, database and object store, chooses plain or TLS serving from the certificate and
 * key options, sets timeouts and a 16-worker pool, and registers every route. start() builds the
 * request tables and binds, run() serves on the calling thread, and startInBackground() does both
 * on a thread and waits until serving begins; stop() ends serving and joins that thread. Each POST
 * endpoint is a path, its allowed keys, an auth kind and a member handler, all dispatched through
 * serveEndpoint.
 */
#include "emulator/cloud_server.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

#include "emulator/http_util.h"
#include "emulator/request_tables.h"

namespace skyfold::emulator {

std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::filesystem::path databasePath(const std::filesystem::path& dataDir) { return dataDir / "library.db"; }
std::filesystem::path objectFolder(const std::filesystem::path& dataDir) { return dataDir / "objects"; }

std::filesystem::path prepareFolder(const std::filesystem::path& dir) {
    // Only a folder made here is narrowed to its owner: a folder given by the user (even
    // their home) keeps the mode it has.
    if (std::filesystem::create_directories(dir)) {
        // owner_all replaces every permission bit, so the new folder ends up with mode 0700.
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    }
    return dir;
}

// store_ and objects_ read options_ after it has been moved in, so options_ must stay declared
// before them.
CloudServer::CloudServer(ServerOptions options)
    : options_(std::move(options)),
      store_(std::make_unique<LibraryStore>(databasePath(prepareFolder(options_.dataDir)))),
      objects_(objectFolder(options_.dataDir)) {
    // Runs once with a one-hour age, before any request is served.
    objects_.removeAbandonedUploads(std::chrono::hours(1));
    // Giving only one of certificate and key is an error; giving neither means plain HTTP.
    if (options_.certFile.empty() != options_.keyFile.empty()) {
        throw std::runtime_error("HTTPS needs both a certificate (--cert) and a key (--key)");
    }
    if (options_.certFile.empty()) {
        http_ = std::make_unique<httplib::Server>();
    } else {
        auto tls = std::make_unique<httplib::SSLServer>(options_.certFile.c_str(), options_.keyFile.c_str());
        if (!tls->is_valid()) {
            throw std::runtime_error("cannot use the certificate " + options_.certFile.string() + " and key " +
                                     options_.keyFile.string());
        }
        http_ = std::move(tls);
    }
    // Delay faults hold a worker for their duration; keep enough for parallel transfers.
    http_->new_task_queue = [] { return new httplib::ThreadPool(16); };
    // Read and write timeouts come from idleTimeoutSeconds, and idle keep-alive connections close
    // after 10 seconds.
    http_->set_read_timeout(options_.idleTimeoutSeconds);
    http_->set_write_timeout(options_.idleTimeoutSeconds);
    http_->set_keep_alive_timeout(10);
    // As object stores and web servers commonly do (nginx: 1000 requests a connection).
    http_->set_keep_alive_max_count(1000);
    // Every request outside /_test/ records its client address and port in connections_ before
    // routing; returning Unhandled lets normal routing continue.
    http_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        if (req.path.rfind("/_test/", 0) != 0) connections_.add(req.remote_addr, req.remote_port);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    http_->set_tcp_nodelay(true);
    registerRoutes();
    registerTestRoutes();
}

CloudServer::~CloudServer() { stop(); }

int CloudServer::start() {
    // Before the pool of request workers exists (see request_tables.h).
    buildRequestTables();
    // Port 0 binds any free port. A failed bind to a fixed port gives -1, which throws.
    port_ = options_.port == 0 ? http_->bind_to_any_port("127.0.0.1")
                               : (http_->bind_to_port("127.0.0.1", options_.port) ? options_.port : -1);
    if (port_ <= 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options_.port));
    }
    return port_;
}

// Blocks until stop() is called.
void CloudServer::run() { http_->listen_after_bind(); }

void CloudServer::stop() {
    http_->stop();
    if (background_.joinable()) background_.join();
}

int CloudServer::startInBackground() {
    const int port = start();
    background_ = std::thread([this] { run(); });
    // Polls every millisecond; after 5000 tries (about 5 seconds) it stops the server and throws.
    for (int waited = 0; !http_->is_running(); ++waited) {
        if (waited == 5000) {
            stop();
            throw std::runtime_error("the server did not start serving");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return port;
}

// publicUrl overrides everything; otherwise the scheme depends on whether a certificate is set,
// and the port is the one that was bound.
std::string CloudServer::baseUrl() const {
    if (!options_.publicUrl.empty()) return options_.publicUrl;
    return std::string(options_.certFile.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
}

void CloudServer::registerRoutes() {
    using Keys = std::set<std::string, std::less<>>;
    // Every endpoint accepts these five signing keys on top of its own keys.
    const Keys signing{"appKey", "istv", "nonce", "sign", "timestamp"};
    auto with = [&](std::initializer_list<const char*> own) {
        Keys keys = signing;
        for (const char* k : own) keys.insert(k);
        return keys;
    };
    const auto recordKeys = with({"userId", "cloudId", "name", "parentFolderId", "status", "extension", "fileSize",
                                  "fileUrl", "fileUrlDir", "fileMd5", "createTime", "lastModified"});
    const auto urlKeys = with({"userId", "dir", "objectName", "expiration", "increment"});
    static_assert(sizeof(Endpoint) > 0);
    // The vector is held by a shared_ptr captured in each handler, so the Endpoint each handler
    // points to lives as long as the handlers do.
    auto endpoints = std::make_shared<std::vector<Endpoint>>(std::vector<Endpoint>{
        {"/auth/oauth/token", with({}), Auth::RefreshAccess, &CloudServer::refreshAccessToken},
        {"/user/refreshToken", with({"userId", "refreshToken", "sn"}), Auth::RefreshUser,
         &CloudServer::refreshUserToken},
        {"/note/cloudBook/getFileList", with({"userId", "parentFolderId"}), Auth::Signed, &CloudServer::getFileList},
        {"/note/cloudBook/getCloudBookDetail", with({"userId", "cloudId"}), Auth::Signed,
         &CloudServer::getCloudBookDetail},
        {"/note/cloudBook/saveFile", recordKeys, Auth::Signed, &CloudServer::saveFile},
        {"/note/cloudBook/saveFold", recordKeys, Auth::Signed, &CloudServer::saveFold},
        {"/note/storageCapacity/residueUserStorage", with({"userId"}), Auth::Signed, &CloudServer::residueUserStorage},
        {"/common/common/getUploadUrl", urlKeys, Auth::Signed, &CloudServer::getUploadUrl},
        {"/common/common/getDownloadUrl", urlKeys, Auth::Signed, &CloudServer::getDownloadUrl},
    });
    for (const Endpoint& endpoint : *endpoints) {
        const Endpoint* ep = &endpoint;
        // The content-reader form lets serveEndpoint read the body itself.
        http_->Post(endpoint.path, [this, ep, endpoints](const httplib::Request& req, httplib::Response& res,
                                                         const httplib::ContentReader& reader) {
            serveEndpoint(*ep, req, res, reader);
        });
    }
    http_->Get(R"(/object/(.+))",
               [this](const httplib::Request& req, httplib::Response& res) { serveObjectGet(req, res); });
    http_->Put(R"(/object/(.+))", [this](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& reader) { serveObjectPut(req, res, reader); });
    // Requests that send Expect: 100-continue are screened by screenUpload before their body is
    // accepted.
    http_->set_expect_100_continue_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return screenUpload(req, res); });
    http_->set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        // A reply that already has a body or a content provider is kept; any other reply gets a
        // JSON envelope whose code equals the HTTP status.
        if (!res.body.empty() || res.is_chunked_content_provider_ || res.content_length_ > 0) return;
        const std::string msg = res.status == 404 ? "no such endpoint: " + req.method + " " + req.path
                                : res.status == 413
                                    ? std::string("the request body is too large")
                                    : "the request was refused (HTTP " + std::to_string(res.status) + ")";
        replyJson(res, res.status, {{"code", res.status}, {"data", nullptr}, {"msg", msg}});
    });
    // An exception thrown from a handler becomes a 500 envelope carrying its what() text, and an
    // exception not derived from std::exception reports "unknown error".
    http_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown error";
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        replyJson(res, 500, {{"code", 500}, {"data", nullptr}, {"msg", "internal error: " + what}});
    });
}

}  // namespace skyfold::emulator
