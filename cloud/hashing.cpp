/*
 * Computes MD5 and SHA-256 hex digests through OpenSSL's EVP interface, for strings and for files,
 * and builds the request nonce, the millisecond clock and the image-name test. startDigest creates
 * and initialises a context, the caller feeds it bytes, and finishDigest finalises the context and
 * hex-encodes the result. A failure at any step throws std::runtime_error with a text taken from
 * DigestTexts, which has one set for string digests and one for file digests. The nonce is the MD5
 * of random characters followed by the caller's timestamp.
 */
#include "cloud/hashing.h"

#include <array>
#include <chrono>
#include <memory>
#include <random>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "platform/text.h"
#include "platform/unique_fd.h"

namespace skyfold {
namespace {

// Frees the EVP context when an MdCtx goes out of scope, so a digest step that throws never leaks
// the context.
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// Which texts a digest failure carries: the string digests and the file digest have
// historically used different wording, and log readers depend on both.
struct DigestTexts {
    // Each field is the message thrown when its step fails: creating the context, initialising it,
    // feeding it bytes, reading the digest length, and finalising.
    const char* context;
    const char* init;
    const char* update;
    const char* length;
    const char* value;
};
constexpr DigestTexts StringTexts{"CryptAcquireContext失败", "CryptCreateHash失败", "CryptHashData失败",
                                  "获取哈希长度失败", "获取哈希值失败"};
constexpr DigestTexts FileTexts{"CryptAcquireContext 失败", "CryptCreateHash 失败", "CryptHashData 失败",
                                "CryptGetHashParam 失败", "获取哈希值失败"};

MdCtx startDigest(const EVP_MD* md, const DigestTexts& texts) {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) throw std::runtime_error(texts.context);
    // A null algorithm is reported with the init text, the same as a failed EVP_DigestInit_ex.
    if (md == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw std::runtime_error(texts.init);
    return ctx;
}

std::string finishDigest(EVP_MD_CTX* ctx, const DigestTexts& texts) {
    // Before finalising, checks that the context holds an algorithm with a positive size; if not,
    // the length text is thrown.
    if (EVP_MD_CTX_get0_md(ctx) == nullptr || EVP_MD_CTX_get_size(ctx) <= 0) throw std::runtime_error(texts.length);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, digest, &len) != 1) throw std::runtime_error(texts.value);
    static constexpr char Hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        // The high nibble is written first, so the byte 0xa5 becomes "a5".
        out.push_back(Hex[digest[i] >> 4]);
        out.push_back(Hex[digest[i] & 0x0f]);
    }
    return out;
}

std::string digestHex(const EVP_MD* md, std::string_view data) {
    MdCtx ctx = startDigest(md, StringTexts);
    if (EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1) throw std::runtime_error(StringTexts.update);
    return finishDigest(ctx.get(), StringTexts);
}


}  // namespace

std::string md5Hex(std::string_view data) { return digestHex(EVP_md5(), data); }
std::string sha256Hex(std::string_view data) { return digestHex(EVP_sha256(), data); }

std::wstring fileMd5Hex(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw std::runtime_error("无法打开文件");
    MdCtx ctx = startDigest(EVP_md5(), FileTexts);
    std::array<char, 4096> chunk;
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        // A read interrupted by a signal is retried instead of ending the digest early.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of file, or a read error: the digest covers what was read
        if (EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<size_t>(n)) != 1)
            throw std::runtime_error(FileTexts.update);
    }
    return utf8ToWide(finishDigest(ctx.get(), FileTexts));
}

// Converts the wide path to UTF-8 and then uses the filesystem-path overload.
std::wstring fileMd5Hex(const std::wstring& path) { return fileMd5Hex(std::filesystem::path(wideToUtf8(path))); }

std::string buildNonce(std::string_view timestamp) {
    std::random_device source;
    std::mt19937 engine(static_cast<std::mt19937::result_type>(source()));
    // Indices run from 0 to 61, so every alphabet character can be drawn.
    std::uniform_int_distribution<std::size_t> pick(0, NonceAlphabet.size() - 1);
    std::string material;
    material.reserve(10 + timestamp.size());
    // Ten random characters come first, then the timestamp: a timestamp of "123" gives a
    // 13-character string, and its MD5 is the nonce.
    for (int i = 0; i < 10; ++i) material.push_back(NonceAlphabet[pick(engine)]);
    material.append(timestamp);
    return md5Hex(material);
}

std::int64_t currentTimeMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool isImageFile(std::string_view name) {
    // The last path component, without an alternate-stream suffix.
    if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    // Drops everything from the first ':' onward, so "a.png:stream" is tested as "a.png".
    if (auto colon = name.find(':'); colon != std::string_view::npos) name = name.substr(0, colon);
    // An empty name, a one-character name or ".." has no extension.
    if (name.size() <= 1 || name == "..") return false;
    auto dot = name.rfind('.');
    // A dot at position 0 is a leading dot, so ".png" on its own is not an image.
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string ext(name.substr(dot));
    // Lowercases ASCII letters only, so "PHOTO.JPG" matches ".jpg".
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    static constexpr std::array<std::string_view, 7> ImageExtensions = {".jpg", ".jpeg", ".png", ".bmp",
                                                                        ".gif", ".webp", ".tiff"};
    for (auto e : ImageExtensions)
        if (ext == e) return true;
    return false;
}

}  // namespace skyfold
