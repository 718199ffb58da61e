// HTTPS: the same service and object store behind a certificate, verified by the client.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "service_client.h"

namespace skyfold::emulator::testing {
namespace {

// Writes a fresh self-signed certificate for 127.0.0.1 and its key.
void writeSelfSigned(const std::filesystem::path& certFile, const std::filesystem::path& keyFile) {
    // A P-256 EC key. The certificate below is signed with its own key, which makes it
    // self-signed.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    ASSERT_NE(key, nullptr);
    X509* cert = X509_new();
    ASSERT_NE(cert, nullptr);
    // X.509 versions count from zero, so 2 means v3, the version that allows the subjectAltName
    // extension added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // The certificate is valid from one minute in the past, which tolerates small clock skew,
    // until one hour ahead, which covers a test run.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // The subject name is also used as the issuer name, as a self-signed certificate requires.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is both issuer and subject in this context, so extensions are resolved
    // against the certificate itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // The IP entry in the subjectAltName lets a verifying client match this certificate to a URL
    // whose host is 127.0.0.1.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    ASSERT_NE(san, nullptr);
    X509_add_ext(cert, san, -1);
    // X509_add_ext stores a copy of the extension, so the local one is freed here.
    X509_EXTENSION_free(san);
    // X509_sign returns the signature length on success and zero or less on failure.
    ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
    FILE* c = std::fopen(certFile.c_str(), "w");
    FILE* k = std::fopen(keyFile.c_str(), "w");
    // The same certificate file later serves as the server's certificate and as the client's only
    // trusted CA.
    ASSERT_TRUE(c && k);
    PEM_write_X509(c, cert);
    PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(c);
    std::fclose(k);
    X509_free(cert);
    EVP_PKEY_free(key);
}

// This is a libcurl write callback. It appends each chunk to the std::string given as WRITEDATA
// and returns the byte count. Returning fewer bytes would make curl abort the transfer.
size_t appendTo(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// A request that verifies the server against `caFile`.
HttpReply verifiedCall(const std::string& url, const std::filesystem::path& caFile,
                       const std::vector<std::string>& headers = {}, const std::string* body = nullptr) {
    HttpReply reply;
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    // curl_slist_append copies each header string. The list must outlive curl_easy_perform and is
    // freed right after it.
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // NOSIGNAL keeps libcurl from using signals for its timeout, so the request does not interfere
    // with other threads in the process, such as the running server.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    // Only caFile is trusted, so the self-signed certificate passes verification and a server
    // presenting any other certificate fails.
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendTo);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    // POSTFIELDS makes this a POST; with no body the request stays a GET. curl does not copy the
    // body, so *body must live until curl_easy_perform returns.
    if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    // rc is the transport result and status is the HTTP code. status stays 0 when no response
    // arrived.
    reply.rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

TEST(HttpsTest, ServiceAndObjectsOverVerifiedTls) {
    // mkdtemp rewrites the XXXXXX in place, so pattern then names the newly created directory.
    char pattern[] = "/tmp/skyfold-cloud-tls-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    writeSelfSigned(dir / "cert.pem", dir / "key.pem");
    {
        ServerOptions options;
        options.dataDir = dir / "data";
        options.appSecret = kSecret;
        options.adminToken = kAdminToken;
        options.certFile = dir / "cert.pem";
        options.keyFile = dir / "key.pem";
        CloudServer server(options);
        // The user is created straight in the store before the server starts. The folder id for
        // the test upload below is then looked up under top-level parent 0.
        const UserCredentials user = server.store().createUser("u1", kDefaultQuotaBytes, nowMs());
        const std::string shelf = server.store().findChildByName("u1", "0", "我的书架")->cloudId;
        server.startInBackground();
        const std::string base = server.baseUrl();
        // Once a certificate and key are given, the base URL uses https on the loopback address.
        ASSERT_EQ(base.rfind("https://127.0.0.1:", 0), 0u) << base;

        const std::vector<std::string> headers{"Content-Type: application/x-www-form-urlencoded",
                                               "Authorization: " + user.accessToken, "userToken: " + user.userToken};
        const std::string listing =
            signedBody({{"userId", "u1"}, {"parentFolderId", "0"}}, kSecret, std::to_string(clockMs()), freshNonce());
        const HttpReply listed =
            verifiedCall(base + "/note/cloudBook/getFileList", dir / "cert.pem", headers, &listing);
        ASSERT_EQ(listed.rc, CURLE_OK) << curl_easy_strerror(listed.rc);
        EXPECT_EQ(nlohmann::json::parse(listed.body)["data"]["list"].size(), 2u);

        // An object stored through the test API comes back through an https pre-signed URL.
        const std::string content = "over tls";
        // The test API takes the admin token header instead of user tokens. Its JSON reply carries
        // the stored object's name in fileUrl.
        const auto added = verifiedCall(base + "/_test/files?parentFolderId=" + shelf + "&name=a.txt", dir / "cert.pem",
                                        {std::string("X-Test-Token: ") + kAdminToken}, &content);
        const std::string objectName = nlohmann::json::parse(added.body)["fileUrl"];
        const std::string urlBody = signedBody({{"userId", "u1"},
                                                {"dir", "attachment"},
                                                {"objectName", objectName},
                                                {"expiration", "60"},
                                                {"increment", "0"}},
                                               kSecret, std::to_string(clockMs()), freshNonce());
        const auto url = verifiedCall(base + "/common/common/getDownloadUrl", dir / "cert.pem", headers, &urlBody);
        const std::string objectUrl = nlohmann::json::parse(url.body)["data"]["url"][0];
        // The pre-signed URL takes the server's https scheme, so fetching it also needs the test
        // CA.
        EXPECT_EQ(objectUrl.rfind("https://", 0), 0u);
        EXPECT_EQ(verifiedCall(objectUrl, dir / "cert.pem").body, content);

        // Without the certificate as a trusted authority, the client refuses the server.
        EXPECT_NE(httpCall("GET", objectUrl).rc, CURLE_OK);
    }
    std::filesystem::remove_all(dir);
}

TEST(HttpsTest, UnusableCertificateIsAClearStartError) {
    char pattern[] = "/tmp/skyfold-cloud-tls-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    // A file with no PEM content, used below as both the certificate and the key.
    std::FILE* f = std::fopen((dir / "cert.pem").c_str(), "w");
    std::fputs("not a certificate\n", f);
    std::fclose(f);
    ServerOptions options;
    options.dataDir = dir / "data";
    options.appSecret = kSecret;
    options.certFile = dir / "cert.pem";
    options.keyFile = dir / "cert.pem";
    // The constructor itself throws, so a bad certificate is caught before the server starts.
    EXPECT_THROW(CloudServer server(options), std::runtime_error);
    // An empty key path with a certificate path set must be refused as well.
    options.keyFile.clear();
    EXPECT_THROW(CloudServer server(options), std::runtime_error) << "a certificate without a key";
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace skyfold::emulator::testing
