// Digests, random material and comparisons the service needs, on OpenSSL libcrypto.
// Stateless free functions plus one streaming MD5; all are thread-safe. Failures of the
// crypto library (which do not happen in practice) throw std::runtime_error.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace skyfold::emulator {

std::string sha256Hex(std::string_view data);                            // lowercase
std::string md5Hex(std::string_view data);                               // lowercase
std::string hmacSha256Hex(std::string_view key, std::string_view data);  // lowercase
// `bytes` bytes from the system's random source, as lowercase hex (2 * bytes characters).
std::string randomHex(std::size_t bytes);
// Compares without leaking the position of the first difference through timing.
bool constantTimeEquals(std::string_view a, std::string_view b);

// MD5 over data fed in pieces (object uploads, seeding). Not copyable; one thread at a time.
class Md5Stream {
public:
    Md5Stream();
    ~Md5Stream();
    Md5Stream(const Md5Stream&) = delete;
    Md5Stream& operator=(const Md5Stream&) = delete;
    void update(const void* data, std::size_t size);
    std::string finishHex();  // lowercase; the stream is finished afterwards

private:
    struct Context;
    std::unique_ptr<Context> ctx_;
};

}  // namespace skyfold::emulator
