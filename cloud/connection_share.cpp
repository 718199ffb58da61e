/*
 * Builds the libcurl share that lets HttpClient handles reuse connections, name lookups and TLS
 * sessions, and supplies the lock callbacks libcurl calls around each shared kind of data, passing
 * this object back to them as user data.
 */
#include "cloud/connection_share.h"

#include <curl/curl.h>

#include "cloud/http_client.h"

namespace skyfold {

ConnectionShare::ConnectionShare() {
    share_ = curl_share_init();
    if (share_ == nullptr) throw HttpClientError("Failed to initialize CURL share");
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ConnectionShare::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ConnectionShare::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

ConnectionShare::~ConnectionShare() { curl_share_cleanup(share_); }

void ConnectionShare::lock(void*, int data, int, void* self) {
    auto* share = static_cast<ConnectionShare*>(self);
    // The kind of data picks its mutex by value modulo eight, so any kind whose value is eight or
    // more shares a mutex with a lower kind.
    share->locks_[static_cast<std::size_t>(data) % share->locks_.size()].lock();
}

void ConnectionShare::unlock(void*, int data, void* self) {
    auto* share = static_cast<ConnectionShare*>(self);
    share->locks_[static_cast<std::size_t>(data) % share->locks_.size()].unlock();
}

}  // namespace skyfold
