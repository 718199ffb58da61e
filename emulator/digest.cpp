/*
 * Wraps OpenSSL libcrypto for hex digests, HMAC-SHA256, random hex strings, a constant-time
 * comparison and an incremental MD5. Every result goes through toHex, so output is lowercase hex
 * with two characters per byte, and any OpenSSL failure becomes std::runtime_error.
 */
#include "emulator/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace skyfold::emulator {
namespace {

std::string toHex(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        // The high nibble comes first, so byte 0xa7 becomes "a7".
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return out;
}

std::string digestHex(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    // EVP_Digest reports the real length in size, 32 bytes for SHA-256 and 16 for MD5, which gives
    // 64 or 32 hex characters.
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), out, &size, md, nullptr) != 1) {
        throw std::runtime_error("digest failed");
    }
    return toHex(out, size);
}

}  // namespace

std::string sha256Hex(std::string_view data) { return digestHex(EVP_sha256(), data); }
std::string md5Hex(std::string_view data) { return digestHex(EVP_md5(), data); }

std::string hmacSha256Hex(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &size) == nullptr) {
        throw std::runtime_error("HMAC failed");
    }
    return toHex(out, size);
}

std::string randomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    // Sixteen bytes yield 32 hex characters.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
        throw std::runtime_error("random source failed");
    }
    return toHex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // Unequal lengths return at once, so only the contents of equal-length inputs are compared in
    // constant time.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Defining the context here keeps OpenSSL types out of the header, and the constructor checks that
// the allocation succeeded.
struct Md5Stream::Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Md5Stream::Md5Stream() : ctx_(std::make_unique<Context>()) {
    if (ctx_->ctx == nullptr || EVP_DigestInit_ex(ctx_->ctx, EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("MD5 init failed");
    }
}

// Defaulted here, where Context is complete, so that unique_ptr can destroy it.
Md5Stream::~Md5Stream() = default;

void Md5Stream::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(ctx_->ctx, data, size) != 1) throw std::runtime_error("MD5 update failed");
}

std::string Md5Stream::finishHex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_->ctx, out, &size) != 1) throw std::runtime_error("MD5 final failed");
    return toHex(out, size);
}

}  // namespace skyfold::emulator
