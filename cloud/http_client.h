// HttpClient: one libcurl easy handle and the three blocking transfers the client makes.
//
//   post            form POST of `body` to baseUrl + path (no separator added); the owner
//                   resets the handle and rebuilds the header list before each call.
//   downloadToFile  GET of an absolute URL into a local file (streamed, never in memory);
//                   an optional observer hears of every piece that reached the file, so a
//                   reader can follow the download while it runs.
//   uploadFile      PUT of a local file to an absolute URL (streamed, size announced).
//
// Errors: every transfer failure raises HttpClientError. `post` returns any HTTP status to
// the caller. The object transfers judge it: a download or upload answered with a status
// other than 2xx raises (an error page never becomes a file's content, and an upload the
// store refused is never taken for a stored object); the error carries the status.
// Time limits: connecting gives up after connectTimeoutSeconds, and a transfer during which
// no byte moves in either direction for stallSeconds is abandoned (a dead or stalled server
// never holds a caller for ever); a transfer that progresses is never cut. TLS verification is always on; SKYFOLD_CA_FILE adds a CA file.
// Threads: one transfer at a time per client; only cancel() may be called from another
// thread. Not copyable or movable. After a failure the client stays usable.
// Gate: with a TransferGate set, an upload sends only what the gate grants and stops while it
// is paused (the connection and the bytes sent stay; it goes on where it stopped), and a
// download takes bytes only within the download budget; a transfer held by the gate is never
// taken for a stalled one, and it fails ("stopped while paused") once the gate's abort flag
// is set. An upload held by the pause that fails (a store ends an upload whose body stood
// still too long) is sent again from its start once the pause is over; a file is reread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <string>
#include <vector>

#include "core/transfer_gate.h"

typedef void CURL;
struct curl_slist;

namespace skyfold {

class ConnectionShare;

class HttpClientError : public std::runtime_error {
public:
    explicit HttpClientError(const std::string& message, long status = 0)
        : std::runtime_error(message), status_(status) {}
    // The HTTP status that made an object transfer fail; 0 when the transfer itself failed.
    long status() const { return status_; }

private:
    long status_;
};

// Service replies (and upload replies) are kept in memory up to this size; a longer body,
// or one announced longer, fails the request with HttpClientError. Downloads go to their file and have no such limit.
inline constexpr std::size_t MaxReplyBytes = 32u * 1024 * 1024;

struct HttpResponse {
    long status = 0;                   // 0 when no response arrived
    std::string body;                  // empty for downloadToFile
    std::vector<std::string> headers;  // every header line as received, CR LF included,
                                       // of every response of a redirect chain
};

struct HttpLimits {
    long connectTimeoutSeconds = 30;
    long stallSeconds = 30;
};

// Called on the downloading thread each time a piece of a 2xx body has reached the file,
// with the number of body bytes the file holds now. The bytes are flushed: any other handle
// on the file reads them.
using DownloadObserver = std::function<void(std::uint64_t bytesInFile)>;

class HttpClient {
public:
    HttpClient();  // throws HttpClientError "Failed to initialize CURL"
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpResponse post(const std::string& path, const std::string& body);
    HttpResponse downloadToFile(const std::string& url, const std::wstring& localPath,
                                const DownloadObserver& observer = {});
    HttpResponse uploadFile(const std::string& url, const std::wstring& localPath);
    // PUT of bytes held in memory, as uploadFile sends a file's.
    HttpResponse uploadBytes(const std::string& url, std::string_view bytes);

    // Releases the header list, resets the handle and sets the default options again.
    void reset();
    // Appends one header line ("Name: value") to the list sent by post().
    void appendHeader(const std::string& line);

    void setBaseUrl(std::string url) { baseUrl_ = std::move(url); }
    const std::string& baseUrl() const { return baseUrl_; }
    // Kept across resets; applied at the next reset.
    void setLimits(HttpLimits limits) { limits_ = limits; }
    // The connections (and name lookups, TLS sessions) this client shares with others; kept
    // across resets, applied at the next reset.
    void setShare(std::shared_ptr<ConnectionShare> share) { share_ = std::move(share); }
    // The pause and limits this client's uploads and downloads obey (core/transfer_gate.h);
    // null: none. Kept across resets; the gate must outlive the client.
    void setGate(TransferGate* gate) { gate_ = gate; }

    // Any thread: aborts a running download or upload at its next progress call.
    void cancel() { cancelRequested.store(true); }
    std::atomic<bool> cancelRequested{false};

private:
    void setDefaultOptions();
    static int progress(void* self, long long, long long dlnow, long long, long long ulnow);
    void startStallWatch();
    std::string failureText(int code) const;

    // One PUT, sent again from its start (`rewind`) after a failure while the user's pause
    // held it; uploadOnce is a single PUT.
    HttpResponse upload(const std::string& url, long long size,
                        std::size_t (*read)(char*, std::size_t, std::size_t, void*), bool (*rewind)(void*),
                        void* source);
    HttpResponse uploadOnce(const std::string& url, long long size,
                            std::size_t (*read)(char*, std::size_t, std::size_t, void*), void* source);

    std::shared_ptr<ConnectionShare> share_;  // outlives handle_ (declared before it)
    CURL* handle_ = nullptr;
    std::string baseUrl_;
    curl_slist* headers_ = nullptr;
    bool verifyTls_ = true;
    HttpLimits limits_;
    char errorBuffer_[256] = {0};
    // Stall watch of the running transfer (transferring thread only).
    long long lastBytes_ = -1;
    std::chrono::steady_clock::time_point lastMove_{};
    bool stalled_ = false;
    // The gate and whether the running transfer waits for it (transferring thread only).
    TransferGate* gate_ = nullptr;
    bool gateWait_ = false;
    bool heldByPause_ = false;  // the running transfer waited for the user's pause
    TransferGate::Direction gateDirection_ = TransferGate::Direction::Upload;
    bool stoppedWhileWaiting_ = false;
};

}  // namespace skyfold
