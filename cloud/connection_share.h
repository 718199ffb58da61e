// ConnectionShare: one libcurl share of open connections, name lookups and TLS sessions for
// every HttpClient of a CloudApi, so a request or transfer goes out on a connection an earlier
// one left open (keep-alive) instead of a new one, whichever client carries it.
//
// Ownership: held by shared_ptr; every client attached to it keeps it alive, so it outlives
// their handles. Threads: any; libcurl takes the share's locks (one mutex per kind of data).
// Errors: the constructor throws HttpClientError when libcurl cannot make the share.
#pragma once

#include <array>
#include <mutex>

typedef void CURLSH;

namespace skyfold {

class ConnectionShare {
public:
    ConnectionShare();
    ~ConnectionShare();
    ConnectionShare(const ConnectionShare&) = delete;
    ConnectionShare& operator=(const ConnectionShare&) = delete;

    CURLSH* handle() const { return share_; }

private:
    static void lock(void* handle, int data, int access, void* self);
    static void unlock(void* handle, int data, void* self);

    CURLSH* share_ = nullptr;
    std::array<std::mutex, 8> locks_;  // by curl_lock_data value
};

}  // namespace skyfold
