#include "cloud/http_client.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include "cloud/connection_share.h"
#include "log/log_statement.h"
#include "platform/text.h"

namespace skyfold {
namespace {

// A reply held in memory. Its buffer takes the announced length at its first bytes, so a
// large reply is never copied as it grows; a reply announced or grown past MaxReplyBytes
// fails the transfer (a short count) without being read further.
struct ReplyBody {
    CURL* handle;
    std::string* text;
};

size_t appendToString(char* data, size_t size, size_t count, void* target) {
    std::string* body = static_cast<ReplyBody*>(target)->text;
    if (size * count > MaxReplyBytes - body->size()) return 0;
    if (body->empty()) {
        curl_off_t announced = -1;
        if (curl_easy_getinfo(static_cast<ReplyBody*>(target)->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
                CURLE_OK &&
            announced > 0) {
            if (static_cast<std::uint64_t>(announced) > MaxReplyBytes) return 0;
            body->reserve(static_cast<std::size_t>(announced));
        }
    }
    body->append(data, size * count);
    return size * count;
}

size_t appendHeaderLine(char* data, size_t size, size_t count, void* target) {
    if (target != nullptr) static_cast<std::vector<std::string>*>(target)->emplace_back(data, size * count);
    return size * count;
}

// Streams a download into its file; stops (by returning a short count) at the first byte
// of a reply whose status is not 2xx, so an error page is never stored.
struct DownloadSink {
    CURL* handle;
    FILE* file;
    const DownloadObserver* observer;
    std::uint64_t written = 0;
    TransferGate* gate = nullptr;  // the download budget; null: none
    bool* waiting = nullptr;       // set when the budget makes the transfer wait
};

// Streams a download into its file; stops (by returning a short count) at the first byte
// of a reply whose status is not 2xx, so an error page is never stored.
size_t writeToFile(char* data, size_t size, size_t count, void* target) {
    auto* sink = static_cast<DownloadSink*>(target);
    if (sink == nullptr || sink->file == nullptr) return size * count;
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return 0;
    if (sink->gate != nullptr && !sink->gate->takeDownload(size * count)) {
        *sink->waiting = true;
        return CURL_WRITEFUNC_PAUSE;  // libcurl keeps the bytes and hands them over again
    }
    const size_t stored = std::fwrite(data, size, count, sink->file) * size;
    if (stored != size * count || sink->observer == nullptr || !*sink->observer) return stored;
    if (std::fflush(sink->file) != 0) return 0;
    sink->written += stored;
    (*sink->observer)(sink->written);
    return stored;
}

size_t readFromFile(char* buffer, size_t size, size_t count, void* source) {
    if (source == nullptr) return 0;
    return std::fread(buffer, size, count, static_cast<FILE*>(source)) * size;
}

bool rewindFile(void* source) { return std::fseek(static_cast<FILE*>(source), 0, SEEK_SET) == 0; }

struct ByteSource {
    std::string_view all;
    std::string_view bytes;  // what is still to be sent
};

size_t readFromBytes(char* buffer, size_t size, size_t count, void* source) {
    auto* from = static_cast<ByteSource*>(source);
    const size_t n = std::min(size * count, from->bytes.size());
    std::memcpy(buffer, from->bytes.data(), n);
    from->bytes.remove_prefix(n);
    return n;
}

bool rewindBytes(void* source) {
    auto* from = static_cast<ByteSource*>(source);
    from->bytes = from->all;
    return true;
}

// An upload's source behind the gate: pieces go out only as the gate grants them.
struct GatedSource {
    size_t (*read)(char*, size_t, size_t, void*);
    void* source;
    TransferGate* gate;
    bool* waiting;
};

size_t readThroughGate(char* buffer, size_t size, size_t count, void* target) {
    auto* from = static_cast<GatedSource*>(target);
    const size_t granted = from->gate->grantUpload(size * count);
    if (granted == 0) {
        *from->waiting = true;
        return CURL_READFUNC_PAUSE;
    }
    return from->read(buffer, 1, granted, from->source);
}

struct FileCloser {
    void operator()(FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Opens a download target: created exclusively and never through a link. A stale entry
// left at the path (an earlier run's staging file) is unlinked first, never followed.
FilePtr createTarget(const std::filesystem::path& path) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(path.c_str()) == 0)
            fd = ::open(path.c_str(), flags, 0600);
    }
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, "wb");
    if (f == nullptr) ::close(fd);
    return FilePtr(f);
}

std::string httpStatusText(long status) { return "HTTP status " + std::to_string(status); }

// Every transfer, service request and redirect speaks http or https only: a URL handed over
// by the service (file://, ftp://, ...) never reaches a local file or another protocol.
constexpr const char* kAllowedProtocols = "http,https";
constexpr long kMaxRedirects = 10;

bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Scheme, host and port of an absolute URL (the port made explicit); empty when it cannot
// be parsed.
std::string originOf(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    std::string origin;
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char* text = nullptr;
        if (curl_url_get(parsed.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK || text == nullptr) return {};
        std::string value(text);
        curl_free(text);
        for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        origin += value + "|";
    }
    return origin;
}

void globalInitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpClient::HttpClient() {
    globalInitOnce();
    handle_ = curl_easy_init();
    if (handle_ == nullptr) throw HttpClientError("Failed to initialize CURL");
    setDefaultOptions();
}

HttpClient::~HttpClient() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(handle_);
}

void HttpClient::setDefaultOptions() {
    errorBuffer_[0] = '\0';
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, errorBuffer_);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, appendToString);
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, appendHeaderLine);
    curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle_, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(handle_, CURLOPT_USERAGENT, "cpp-http-client/1.0");
    curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYPEER, verifyTls_ ? 1L : 0L);
    curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYHOST, verifyTls_ ? 2L : 0L);
    // Several threads run transfers: no signals for name resolution time-outs.
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT, limits_.connectTimeoutSeconds);
    // The stall watch runs in the progress function, for every kind of transfer.
    curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, &HttpClient::progress);
    curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
    if (share_) curl_easy_setopt(handle_, CURLOPT_SHARE, share_->handle());
    if (const char* ca = std::getenv("SKYFOLD_CA_FILE"); ca != nullptr && ca[0] != '\0') {
        // An extra authority on top of the system's: the system folder stays in use.
        curl_easy_setopt(handle_, CURLOPT_CAINFO, ca);
        if (::access("/etc/ssl/certs", R_OK) == 0) curl_easy_setopt(handle_, CURLOPT_CAPATH, "/etc/ssl/certs");
    }
}

void HttpClient::reset() {
    curl_slist_free_all(headers_);
    headers_ = nullptr;
    curl_easy_reset(handle_);
    setDefaultOptions();
}

void HttpClient::appendHeader(const std::string& line) {
    curl_slist* grown = curl_slist_append(headers_, line.c_str());
    if (grown == nullptr) throw HttpClientError("curl_slist_append failed");
    headers_ = grown;
}

void HttpClient::startStallWatch() {
    gateWait_ = false;
    heldByPause_ = false;
    stoppedWhileWaiting_ = false;
    lastBytes_ = -1;
    lastMove_ = std::chrono::steady_clock::now();
    stalled_ = false;
    errorBuffer_[0] = '\0';
}

int HttpClient::progress(void* self, long long, long long dlnow, long long, long long ulnow) {
    auto* client = static_cast<HttpClient*>(self);
    if (client->cancelRequested.load()) return 1;
    const auto now = std::chrono::steady_clock::now();
    if (client->gateWait_) {
        // Held by the pause or a limit: no stall, and the transfer goes on once the gate lets
        // it (unpausing from this callback is how libcurl's easy interface resumes).
        client->lastMove_ = now;
        if (client->gate_->paused()) client->heldByPause_ = true;
        if (client->gate_->waitsAborted()) {
            client->stoppedWhileWaiting_ = true;
            return 1;
        }
        if (client->gate_->mayContinue(client->gateDirection_)) {
            client->gateWait_ = false;
            curl_easy_pause(client->handle_, CURLPAUSE_CONT);
        }
        return 0;
    }
    if (dlnow + ulnow != client->lastBytes_) {
        client->lastBytes_ = dlnow + ulnow;
        client->lastMove_ = now;
    } else if (now - client->lastMove_ >= std::chrono::seconds(client->limits_.stallSeconds)) {
        client->stalled_ = true;
        return 1;
    }
    return 0;
}

std::string HttpClient::failureText(int code) const {
    if (stalled_) return "no data moved for " + std::to_string(limits_.stallSeconds) + " s";
    if (stoppedWhileWaiting_) return "stopped while paused";
    if (errorBuffer_[0] != '\0') return errorBuffer_;
    return curl_easy_strerror(static_cast<CURLcode>(code));
}

HttpResponse HttpClient::post(const std::string& path, const std::string& body) {
    std::string url = baseUrl_ + path;
    const std::string origin = originOf(url);
    HttpResponse response;
    startStallWatch();
    // Redirects are followed here, not by the library: the header list carries the user's
    // tokens, and it goes to the service's own origin only.
    curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle_, CURLOPT_POST, 1L);
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    ReplyBody reply{handle_, &response.body};
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &response.headers);
    if (headers_ != nullptr) curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
    CURLcode rc = CURLE_OK;
    for (long hops = 0;; ++hops) {
        curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
        rc = curl_easy_perform(handle_);
        if (rc != CURLE_OK) break;
        curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &response.status);
        char* location = nullptr;
        curl_easy_getinfo(handle_, CURLINFO_REDIRECT_URL, &location);
        if (!isRedirect(response.status) || location == nullptr) break;
        if (hops == kMaxRedirects) {
            rc = CURLE_TOO_MANY_REDIRECTS;
            break;
        }
        url = location;
        if (origin.empty() || originOf(url) != origin) curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
        // As browsers do: 301, 302 and 303 continue as a GET without the body; 307 and 308
        // repeat the POST.
        if (response.status != 307 && response.status != 308) curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
        response.body.clear();
    }
    // The handle keeps pointers to this call's buffers: forget them before returning.
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 1L);
    if (rc != CURLE_OK) throw HttpClientError("POST request failed: " + failureText(rc));
    return response;
}

HttpResponse HttpClient::downloadToFile(const std::string& url, const std::wstring& localPath,
                                        const DownloadObserver& observer) {
    reset();
    const std::string pathUtf8 = wideToUtf8(localPath);
    LogStatement(INF) << L"save_path" << localPath << std::endl;
    FilePtr file = createTarget(pathUtf8);
    if (!file) throw HttpClientError("无法创建文件(宽字符): " + pathUtf8);

    HttpResponse response;
    DownloadSink sink{handle_, file.get(), &observer, 0, gate_, &gateWait_};
    startStallWatch();
    gateDirection_ = TransferGate::Direction::Download;
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, writeToFile);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &response.headers);
    curl_easy_setopt(handle_, CURLOPT_BUFFERSIZE, 512L * 1024L);
    CURLcode rc = curl_easy_perform(handle_);
    const bool closed = std::fclose(file.release()) == 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &response.status);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, nullptr);

    const bool statusOk = response.status >= 200 && response.status <= 299;
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && !statusOk))
        throw HttpClientError("文件下载失败(宽字符): " + failureText(rc));
    if (!statusOk) throw HttpClientError("文件下载失败(宽字符): " + httpStatusText(response.status), response.status);
    if (!closed) throw HttpClientError("文件下载失败(宽字符): write error: " + pathUtf8);
    return response;
}

HttpResponse HttpClient::uploadFile(const std::string& url, const std::wstring& localPath) {
    const std::string pathUtf8 = wideToUtf8(localPath);
    FilePtr file(std::fopen(pathUtf8.c_str(), "rbe"));
    if (!file) {
        reset();
        cancelRequested.store(false);
        throw HttpClientError("无法打开文件(宽字符): " + pathUtf8);
    }
    struct stat st {};
    if (::fstat(::fileno(file.get()), &st) != 0) {
        reset();
        cancelRequested.store(false);
        throw HttpClientError("无法获取文件大小(宽字符): " + pathUtf8);
    }
    return upload(url, st.st_size, readFromFile, rewindFile, file.get());
}

HttpResponse HttpClient::uploadBytes(const std::string& url, std::string_view bytes) {
    ByteSource source{bytes, bytes};
    return upload(url, static_cast<long long>(bytes.size()), readFromBytes, rewindBytes, &source);
}

HttpResponse HttpClient::upload(const std::string& url, long long size,
                                std::size_t (*read)(char*, std::size_t, std::size_t, void*),
                                bool (*rewind)(void*), void* source) {
    for (;;) {
        try {
            return uploadOnce(url, size, read, source);
        } catch (const HttpClientError&) {
            // An upload held by the user's pause that then failed was most likely given up by
            // the store while its body stood still (stores end idle uploads): once the pause
            // is over it is sent again from its start, and only a failure of an upload that
            // was not paused reaches the caller (a failed attempt of its task).
            if (!heldByPause_ || gate_ == nullptr || cancelRequested.load()) throw;
            while (gate_->paused() && !gate_->waitsAborted() && !cancelRequested.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (gate_->waitsAborted() || cancelRequested.load() || !rewind(source)) throw;
            LogStatementA(INF) << "the upload paused by the user ended before it was complete; sending it again"
                               << std::endl;
        }
    }
}

HttpResponse HttpClient::uploadOnce(const std::string& url, long long size,
                                    std::size_t (*read)(char*, std::size_t, std::size_t, void*), void* source) {
    reset();
    cancelRequested.store(false);
    HttpResponse response;
    // "Content-Type:" with nothing after the colon: the request carries no Content-Type.
    std::unique_ptr<curl_slist, SlistDeleter> contentType(curl_slist_append(nullptr, "Content-Type:"));
    startStallWatch();
    gateDirection_ = TransferGate::Direction::Upload;
    GatedSource gated{read, source, gate_, &gateWait_};
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(handle_, CURLOPT_READFUNCTION, gate_ != nullptr ? readThroughGate : read);
    curl_easy_setopt(handle_, CURLOPT_READDATA, gate_ != nullptr ? static_cast<void*>(&gated) : source);
    curl_easy_setopt(handle_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &response.headers);
    ReplyBody reply{handle_, &response.body};
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, appendToString);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(handle_, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, contentType.get());
    CURLcode rc = curl_easy_perform(handle_);
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &response.status);
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handle_, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, nullptr);
    curl_slist_free_all(headers_);
    headers_ = nullptr;

    if (rc != CURLE_OK)
        throw HttpClientError("文件上传失败(宽字符): " + failureText(rc));
    if (response.status < 200 || response.status > 299)
        throw HttpClientError("文件上传失败(宽字符): " + httpStatusText(response.status), response.status);
    return response;
}

}  // namespace skyfold
