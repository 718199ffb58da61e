// The object store behind pre-signed URLs: GET streams an object from disk, PUT streams a
// body to disk and takes its size from the uploader's remaining storage.
#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include "emulator/cloud_server.h"
#include "emulator/http_util.h"

namespace skyfold::emulator {
namespace {

constexpr const char* kObjectFaultPath = "/object/";
constexpr std::size_t kChunkBytes = 1 << 20;

void replyText(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// An open object file shared by the content provider's calls; closed with the last one.
struct OpenFile {
    explicit OpenFile(int descriptor) : fd(descriptor) {}
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd;
    std::vector<char> buffer = std::vector<char>(kChunkBytes);
};

}  // namespace

// Answers the URL check; true when the request may go on.
static bool urlAccepted(const UrlSigner& signer, const httplib::Request& req, const std::string& method,
                        const std::string& name, httplib::Response& res) {
    if (req.get_param_value("method") != method) {
        replyText(res, 403, "this URL is not signed for " + method);
        return false;
    }
    const auto check = signer.check(method, name, req.get_param_value("expires"), req.get_param_value("user"),
                                    req.get_param_value("signature"), nowMs() / 1000);
    if (check == UrlCheck::BadSignature) {
        replyText(res, 403, "the URL signature does not match");
        return false;
    }
    if (check == UrlCheck::Expired) {
        replyText(res, 403, "the URL has expired");
        return false;
    }
    return true;
}

// Takes the next queued object-transfer fault, if any. Returns true when the fault answered
// the request itself; a delay has been waited out, and a truncation or a stall is handed back
// through `shaping` (null for uploads: their reply is held back for a stall and never sent
// for a truncation).
bool CloudServer::applyObjectFault(const httplib::Request& req, httplib::Response& res, Fault* shaping) {
    auto fault = faults_.next(kObjectFaultPath);
    if (!fault) return false;
    switch (fault->kind) {
        case Fault::Kind::Delay:
            faults_.pause(std::chrono::milliseconds(fault->delayMs));
            return false;
        case Fault::Kind::Envelope:
            replyEnvelope(res, fault->code, fault->data, fault->msg);
            return true;
        case Fault::Kind::Raw:
            res.status = fault->httpStatus;
            res.set_content(fault->body, "text/html; charset=utf-8");
            if (!fault->location.empty()) res.set_header("Location", fault->location);
            return true;
        case Fault::Kind::Drop:
            dropConnection(req);
            return true;
        case Fault::Kind::Truncate:
        case Fault::Kind::Stall:
            if (shaping != nullptr) {
                *shaping = *fault;
                return false;
            }
            // An upload: its reply is what can stall or be cut, so it waits or never comes.
            if (fault->kind == Fault::Kind::Stall) {
                faults_.pause(std::chrono::milliseconds(fault->stallMs));
                return false;
            }
            dropConnection(req);
            return true;
    }
    return false;
}

// The part of an object a GET asks for, as an object store answers it: one byte range
// ("bytes=A-B", "bytes=A-", "bytes=-N") is sent with 206; a range that starts past the end
// (or an empty suffix, or any range of an empty object) is refused with 416; no Range header,
// or several ranges, get the whole object with 200.
struct ObjectSpan {
    int status = 200;
    std::size_t first = 0;
    std::size_t length = 0;
};

static ObjectSpan spanOf(const httplib::Ranges& ranges, std::size_t size) {
    if (ranges.size() != 1) return {200, 0, size};
    const auto [a, b] = ranges.front();
    if (a < 0) {  // the last b bytes
        if (b <= 0 || size == 0) return {416, 0, 0};
        const std::size_t n = std::min(static_cast<std::size_t>(b), size);
        return {206, size - n, n};
    }
    const auto first = static_cast<std::size_t>(a);
    if (first >= size) return {416, 0, 0};
    const std::size_t last = b < 0 ? size - 1 : std::min(static_cast<std::size_t>(b), size - 1);
    if (last < first) return {416, 0, 0};
    return {206, first, last - first + 1};
}

void CloudServer::serveObjectGet(const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    // The HTTP library applies a parsed Range to any content provider by itself and has no way
    // to be told not to; this store answers ranges itself (or ignores them when set to), so
    // the parsed ranges are taken out of the request, which the library owns and passes here
    // as const only by convention.
    httplib::Ranges ranges;
    ranges.swap(const_cast<httplib::Request&>(req).ranges);
    Fault shaping;
    if (applyObjectFault(req, res, &shaping)) return;
    const std::int64_t truncateAt = shaping.kind == Fault::Kind::Truncate ? shaping.truncateAt : -1;
    const std::int64_t stallAfter = shaping.kind == Fault::Kind::Stall ? shaping.stallAfter : -1;
    const int stallMs = shaping.stallMs;
    if (!urlAccepted(urlSigner_, req, "GET", name, res)) return;
    if (auto problem = objectNameProblem(name); !problem.empty()) return replyText(res, 400, problem);
    const auto path = objects_.find(name);
    const int fd = path ? ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd < 0) return replyText(res, 404, "no stored object named \"" + name + "\"");
    auto file = std::make_shared<OpenFile>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return replyText(res, 500, "cannot read the object");
    const auto size = static_cast<std::size_t>(st.st_size);
    if (settings_.ignoreRanges.load()) ranges.clear();
    else res.set_header("Accept-Ranges", "bytes");
    const ObjectSpan span = spanOf(ranges, size);
    if (span.status == 416) {
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return replyText(res, 416, "the range lies outside the object");
    }
    res.status = span.status;
    if (span.status == 206) {
        res.set_header("Content-Range", "bytes " + std::to_string(span.first) + "-" +
                                            std::to_string(span.first + span.length - 1) + "/" + std::to_string(size));
    }
    // Faults count the bytes of this reply: a truncation or a stall "after N bytes" cuts or
    // holds the reply N bytes in, wherever its range starts.
    res.set_content_provider(span.length, "application/octet-stream",
                             [this, file, first = span.first, truncateAt, stallAfter, stallMs, stalled = false,
                              pacer = Pacer(traffic_)](
                                 std::size_t offset, std::size_t length, httplib::DataSink& sink) mutable {
                                 std::size_t want = std::min(length, kChunkBytes);
                                 if (stallAfter >= 0 && !stalled) {
                                     const auto at = static_cast<std::size_t>(stallAfter);
                                     if (offset >= at) {
                                         // The pause ends early when the client has gone.
                                         stalled = true;
                                         faults_.pause(std::chrono::milliseconds(stallMs),
                                                       [&sink] { return !sink.is_writable(); });
                                     } else {
                                         want = std::min(want, at - offset);
                                     }
                                 }
                                 if (truncateAt >= 0) {
                                     const auto cut = static_cast<std::size_t>(truncateAt);
                                     if (offset >= cut)
                                         return false;  // closes the connection short of the announced length
                                     want = std::min(want, cut - offset);
                                 }
                                 ssize_t n;
                                 do {
                                     n = ::pread(file->fd, file->buffer.data(), want, static_cast<off_t>(first + offset));
                                 } while (n < 0 && errno == EINTR);
                                 if (n <= 0) return false;  // the file shrank or failed: end the transfer short
                                 pacer.move(static_cast<std::size_t>(n));
                                 if (!sink.write(file->buffer.data(), static_cast<std::size_t>(n))) return false;
                                 traffic_.sent += static_cast<std::uint64_t>(n);
                                 return true;
                             });
}

int CloudServer::screenUpload(const httplib::Request& req, httplib::Response& res) {
    static constexpr std::string_view prefix = "/object/";
    if (req.method != "PUT" || req.path.rfind(prefix, 0) != 0 || faults_.pending(kObjectFaultPath)) return 100;
    const std::string name = req.path.substr(prefix.size());
    if (!urlAccepted(urlSigner_, req, "PUT", name, res)) {
        res.set_header("Connection", "close");
        return res.status;
    }
    std::int64_t declared = 0;
    const std::string length = req.get_header_value("Content-Length");
    const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), declared);
    if (ec == std::errc() && end == length.data() + length.size() &&
        declared > store_->remainingStorage(req.get_param_value("user"))) {
        replyText(res, 507, "not enough storage left for this object");
        res.set_header("Connection", "close");
        return 507;
    }
    return 100;
}

void CloudServer::serveObjectPut(const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
    const std::string name = req.matches[1];
    res.set_header("Connection", "close");  // a refused body is not read, so the connection cannot be reused
    if (applyObjectFault(req, res, nullptr)) return;  // only downloads are truncated
    if (!urlAccepted(urlSigner_, req, "PUT", name, res)) return;
    if (auto problem = objectNameProblem(name); !problem.empty()) return replyText(res, 400, problem);
    const std::string userId = req.get_param_value("user");

    std::int64_t declared = -1;
    if (req.has_header("Content-Length")) {
        const std::string value = req.get_header_value("Content-Length");
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), declared);
        if (ec != std::errc() || end != value.data() + value.size() || declared < 0) {
            return replyText(res, 400, "bad Content-Length");
        }
    }
    std::int64_t reserved = 0;
    if (declared >= 0) {
        if (!store_->reserveStorage(userId, declared))
            return replyText(res, 507, "not enough storage left for this object");
        reserved = declared;
    }
    auto writer = objects_.create(name);
    if (!writer) {
        store_->releaseStorage(userId, reserved);
        return replyText(res, 500, "cannot store the object");
    }
    bool full = false, diskError = false;
    Pacer pacer(traffic_);
    const bool received = reader([&](const char* data, std::size_t size) {
        traffic_.received += size;
        pacer.move(size);
        const std::int64_t needed = writer->written() + static_cast<std::int64_t>(size);
        if (needed > reserved) {
            // A body without a declared length (or longer than declared) takes storage as it comes.
            const std::int64_t more = std::max<std::int64_t>(needed - reserved, kChunkBytes);
            if (!store_->reserveStorage(userId, more)) {
                full = true;
                return false;
            }
            reserved += more;
        }
        if (!writer->write(data, size)) {
            diskError = true;
            return false;
        }
        return true;
    });
    const std::int64_t written = writer->written();
    if (!received || full || diskError || (declared >= 0 && written != declared)) {
        store_->releaseStorage(userId, reserved);
        if (full) return replyText(res, 507, "not enough storage left for this object");
        if (diskError) return replyText(res, 500, "cannot store the object");
        return replyText(res, 400, "the upload ended before its announced length");
    }
    if (!writer->commit()) {
        store_->releaseStorage(userId, reserved);
        return replyText(res, 500, "cannot store the object");
    }
    store_->releaseStorage(userId, reserved - written);
    res.status = 200;
    // The whole body was read: the connection can carry the uploader's next request.
    res.headers.erase("Connection");
}

}  // namespace skyfold::emulator
