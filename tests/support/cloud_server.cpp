/*
 * Starts a skyfold-cloud test server as a child process, drives it, and gives tests private
 * folders and environment to run in. CloudServer spawns the binary with a random app secret and
 * admin token and reads its listening address back from the log. It then talks to the server's
 * /_test endpoints through libcurl, sending the token as a header, and stop and start end and
 * relaunch the process on the same port. TempFolder and Sandbox give a test its own temporary tree
 * and point HOME, the XDG folders and TMPDIR into it while they live.
 */
#include "tests/support/cloud_server.h"
#include "tests/support/build_paths.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>

#include "platform/child_process.h"

namespace skyfold::testsupport {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Reads the whole file as bytes; a missing or unreadable file gives an empty string, which launch
// relies on before the server's log exists.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs argv with `extraEnv` added, output to `logFile`; returns the pid. The child gets this
// process's environment without the secret that stays with a process (childEnvironment):
// a server is given its own, and an inherited one would come first and win.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, const fs::path& logFile) {
    // The argv and envp entries point into the caller's strings, so those must stay alive until
    // posix_spawn returns; the casts only satisfy its char* signature.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp = childEnvironment();
    envp.pop_back();  // its terminating null
    for (const auto& e : extraEnv) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads /dev/null, so it never waits on the test's terminal; stdout appends to
    // logFile (created 0600) and stderr is duplicated from it, so both land in one log that keeps
    // earlier runs' output.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    // argv[0] is used as a path with no PATH search (posix_spawn, not posix_spawnp), so callers
    // pass absolute paths; the error comes back as the return value rather than errno, hence
    // strerror(rc).
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    return pid;
}

// libcurl write callback: appends each chunk to the std::string given as CURLOPT_WRITEDATA;
// returning size*count tells curl the whole chunk was taken, and any other value would abort the
// transfer.
size_t appendBody(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

}  // namespace

bool makeLoopbackCertificate(const fs::path& folder) {
    const fs::path log = folder / "openssl.log";
    pid_t pid = -1;
    try {
        // posix_spawn needs a path: look openssl up in the usual places.
        fs::path openssl;
        // There is no break, so the last folder with an executable openssl wins: /bin over
        // /usr/local/bin over /usr/bin.
        for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
            if (::access((fs::path(dir) / "openssl").c_str(), X_OK) == 0) openssl = fs::path(dir) / "openssl";
        if (openssl.empty()) return false;
        pid = spawn({openssl.string(), "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                     "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                     (folder / "key.pem").string(), "-out", (folder / "cert.pem").string()},
                    {}, log);
    } catch (const std::exception&) {
        return false;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal fails WIFEXITED and counts as a failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Returns 2*bytes lowercase hex characters, high nibble first: a byte 0xA7 becomes "a7", and 14
// bytes give 28 characters; a short read from /dev/urandom throws.
std::string randomHex(std::size_t bytes) {
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    std::string raw(bytes, '\0');
    urandom.read(raw.data(), static_cast<std::streamsize>(bytes));
    if (!urandom) throw std::runtime_error("cannot read /dev/urandom");
    static constexpr char Hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out.push_back(Hex[c >> 4]);
        out.push_back(Hex[c & 15]);
    }
    return out;
}

// mkdtemp replaces the six X's with a unique suffix in place and creates the folder with mode
// 0700; the string's buffer is writable and null-terminated, so it can be handed over directly.
TempFolder::TempFolder(const std::string& prefix) {
    std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

// Removes the whole tree and swallows errors, so the destructor never throws.
TempFolder::~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// root_ is created first, while TMPDIR still has its old value, so the sandbox itself lies in the
// real temporary folder.
Sandbox::Sandbox() : root_("skyfold-sandbox") {
    const std::pair<const char*, const char*> vars[] = {
        {"HOME", "home"},          {"XDG_CONFIG_HOME", "config"},  {"XDG_DATA_HOME", "data"},
        {"XDG_STATE_HOME", "state"}, {"XDG_RUNTIME_DIR", "runtime"}, {"TMPDIR", "tmp"},
    };
    // Each variable's old value, or its absence, is saved for the destructor; each folder is set
    // to owner-only permissions before the variable points at it.
    for (const auto& [name, folder] : vars) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        const fs::path dir = root() / folder;
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::owner_all);
        ::setenv(name, dir.c_str(), 1);
    }
}

// Restores every saved variable and unsets those that were absent; root_ and its tree are removed
// only after this body, once the members are destroyed.
Sandbox::~Sandbox() {
    for (const auto& [name, value] : saved_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

fs::path CloudServer::binaryPath() { return fs::path(binaryDir()) / "skyfold-cloud"; }

// When the binary is missing, only skipReason_ is set, and no secret, token or process is made.
CloudServer::CloudServer(const Options& options) : data_("skyfold-cloud-data"), options_(options) {
    const fs::path binary = binaryPath();
    if (::access(binary.c_str(), X_OK) != 0) {
        skipReason_ = "skyfold-cloud is not built at " + binary.string();
        return;
    }
    // The 14 bytes give a 28-character secret and the 16 bytes a 32-character admin token.
    appSecret_ = randomHex(14);
    adminToken_ = randomHex(16);
    // Port "0" is passed first; the address actually used comes back through the log into
    // baseUrl_, which start later reuses.
    launch("0");
}

void CloudServer::launch(const std::string& port) {
    const fs::path binary = binaryPath();
    const fs::path log = data_.path() / "server.log";
    // Only what this start prints counts.
    const std::size_t seen = slurp(log).size();
    std::vector<std::string> args = {binary.string(), "serve", "--data", (data_.path() / "store").string(),
                                     "--port", port, "--admin-token", adminToken_};
    if (!options_.certFile.empty()) {
        args.insert(args.end(), {"--cert", options_.certFile.string(), "--key", options_.keyFile.string()});
    }
    if (options_.idleTimeoutSeconds > 0)
        args.insert(args.end(), {"--idle-timeout", std::to_string(options_.idleTimeoutSeconds)});
    // The app secret goes in through the environment, while the admin token is on the command
    // line.
    pid_ = spawn(args, {"SKYFOLD_APP_SECRET=" + appSecret_}, log);

    // Polls every 20 ms for up to 15 s for a complete line; a marker without its newline is waited
    // on, as the line may still be half-written.
    const std::string marker = "skyfold-cloud listening on ";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string out = slurp(log).substr(seen);
        if (auto at = out.find(marker); at != std::string::npos) {
            auto eol = out.find('\n', at);
            if (eol != std::string::npos) {
                baseUrl_ = out.substr(at + marker.size(), eol - at - marker.size());
                if (!baseUrl_.empty() && baseUrl_.back() == '\r') baseUrl_.pop_back();
                return;
            }
        }
        int status = 0;
        // WNOHANG reaps a child that has already exited; pid_ becomes -1 so stop never signals a
        // pid that may be reused.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("skyfold-cloud ended before listening: " + out);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // On timeout the whole log goes into the error, not just this start's part, and the child is
    // killed and reaped.
    const std::string out = slurp(log);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("skyfold-cloud did not report its port within 15 s: " + out);
}

// Sends SIGTERM, then reaps for up to 250 × 20 ms = 5 s before SIGKILL; resetting pid_ makes
// repeated calls do nothing and lets start launch again.
void CloudServer::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 250; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

void CloudServer::start() {
    if (pid_ > 0) return;
    const std::string port = baseUrl_.substr(baseUrl_.rfind(':') + 1);
    // The port may still be held for a moment by the process that just ended.
    for (int attempt = 0;; ++attempt) {
        try {
            launch(port);
            return;
        } catch (const std::runtime_error&) {
            if (attempt >= 20) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
}

CloudServer::~CloudServer() { stop(); }

// Runs create-user against the same store and secret and waits for it; baseUrl_ is passed, so this
// needs a listening server, and ctxPath is added only when non-empty.
void CloudServer::createUser(const fs::path& userInfoFile, const std::string& userId, const std::string& ctxPath) {
    std::vector<std::string> args = {binaryPath().string(), "create-user", "--data", (data_.path() / "store").string(),
                                     "--user-info", userInfoFile.string(), "--base-url", baseUrl_, "--user-id", userId};
    if (!ctxPath.empty()) {
        args.push_back("--ctx-path");
        args.push_back(ctxPath);
    }
    const fs::path log = data_.path() / "create-user.log";
    pid_t pid = spawn(args, {"SKYFOLD_APP_SECRET=" + appSecret_}, log);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("skyfold-cloud create-user failed: " + slurp(log));
}

// Returns status and body for any HTTP status and throws only when the transfer fails; NOSIGNAL
// keeps curl from using signals for its 30 s timeout, and CAINFO trusts the self-signed
// certificate.
TestApiReply CloudServer::call(const std::string& method, const std::string& pathAndQuery, const std::string& body) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
    TestApiReply reply;
    const std::string url = baseUrl_ + pathAndQuery;
    const std::string tokenHeader = "X-Test-Token: " + adminToken_;
    curl_slist* headers = curl_slist_append(nullptr, tokenHeader.c_str());
    headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    if (!options_.certFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.certFile.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    if (method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // A body is sent only for POST; curl does not copy POSTFIELDS, and the explicit size lets
        // the body hold null bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else if (method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) throw std::runtime_error("test API " + pathAndQuery + ": " + curl_easy_strerror(rc));
    return reply;
}

// Like call, but any status outside 200–299 throws with the path, status and body.
TestApiReply CloudServer::checked(const std::string& method, const std::string& pathAndQuery, const std::string& body) {
    TestApiReply reply = call(method, pathAndQuery, body);
    if (reply.status < 200 || reply.status > 299)
        throw std::runtime_error("test API " + pathAndQuery + " answered " + std::to_string(reply.status) + ": " +
                                 reply.body);
    return reply;
}

// Each of these parses the reply as JSON, so a body that is not JSON throws
// nlohmann::json::parse_error.
json CloudServer::records() { return json::parse(checked("GET", "/_test/records").body); }
json CloudServer::requests() { return json::parse(checked("GET", "/_test/requests").body); }
json CloudServer::connections() { return json::parse(checked("GET", "/_test/connections").body); }
json CloudServer::transfers() { return json::parse(checked("GET", "/_test/transfers").body); }
void CloudServer::clearRequests() { checked("POST", "/_test/clear-requests"); }
void CloudServer::setConfig(const json& config) { checked("POST", "/_test/config", config.dump()); }
void CloudServer::setFaults(const std::string& path, const json& replies) {
    checked("POST", "/_test/faults", json{{"path", path}, {"replies", replies}}.dump());
}
void CloudServer::clearFaults() { checked("POST", "/_test/clear-faults"); }
void CloudServer::releaseWaits() { checked("POST", "/_test/release-waits"); }

// Throws if the reply lacks a string "cloudId".
std::string CloudServer::createFolder(const std::string& parentFolderId, const std::string& name) {
    return json::parse(checked("POST", "/_test/folders", json{{"parentFolderId", parentFolderId}, {"name", name}}.dump())
                           .body)
        .at("cloudId")
        .get<std::string>();
}

namespace {

// Percent-encodes value for a query string, e.g. "a b&c" becomes "a%20b%26c"; a null result from
// curl_easy_escape gives an empty string.
std::string queryValue(const std::string& value) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
    char* escaped = curl_easy_escape(curl, value.c_str(), static_cast<int>(value.size()));
    std::string out = escaped ? escaped : "";
    curl_free(escaped);
    curl_easy_cleanup(curl);
    return out;
}

// A negative lastModified leaves the field out of the body.
json withTime(json body, std::int64_t lastModified) {
    if (lastModified >= 0) body["lastModified"] = lastModified;
    return body;
}

}  // namespace

// The content goes raw as the POST body, while the parent and name travel escaped in the query.
json CloudServer::createFile(const std::string& parentFolderId, const std::string& name, const std::string& content) {
    const std::string query = "/_test/files?parentFolderId=" + queryValue(parentFolderId) + "&name=" + queryValue(name);
    return json::parse(checked("POST", query, content).body);
}

json CloudServer::renameItem(const std::string& cloudId, const std::string& name, std::int64_t lastModified) {
    const json body = withTime({{"cloudId", cloudId}, {"name", name}}, lastModified);
    return json::parse(checked("POST", "/_test/rename", body.dump()).body);
}

json CloudServer::moveItem(const std::string& cloudId, const std::string& parentFolderId, std::int64_t lastModified) {
    const json body = withTime({{"cloudId", cloudId}, {"parentFolderId", parentFolderId}}, lastModified);
    return json::parse(checked("POST", "/_test/move", body.dump()).body);
}

json CloudServer::deleteItem(const std::string& cloudId, std::int64_t lastModified) {
    const json body = withTime({{"cloudId", cloudId}}, lastModified);
    return json::parse(checked("POST", "/_test/delete", body.dump()).body);
}

json CloudServer::replaceContent(const std::string& cloudId, const std::string& content, std::int64_t lastModified) {
    std::string query = "/_test/replace?cloudId=" + queryValue(cloudId);
    // The same negative rule, here as a query parameter.
    if (lastModified >= 0) query += "&lastModified=" + std::to_string(lastModified);
    return json::parse(checked("POST", query, content).body);
}

// The name is appended to the path without escaping; the raw body is returned.
std::string CloudServer::object(const std::string& name) { return checked("GET", "/_test/objects/" + name).body; }

void CloudServer::expireTokens(const std::string& which) {
    checked("POST", "/_test/expire-tokens", json{{"which", which}}.dump());
}

}  // namespace skyfold::testsupport
