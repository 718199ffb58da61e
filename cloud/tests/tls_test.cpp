// TLS: verification always on; SKYFOLD_CA_FILE adds a trusted authority.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "cloud/cloud_api.h"
#include "platform/text.h"
#include "tests/support/cloud_server.h"
#include "tests/support/log_capture.h"

namespace skyfold {
namespace {

using testsupport::LogCapture;

// Against a server with a self-signed loopback certificate, a client without an extra authority
// must refuse the connection before any request arrives; once SKYFOLD_CA_FILE names that
// certificate, both service calls and object uploads must succeed.
TEST(Tls, VerificationStaysOnAndTheExtraAuthorityIsTrusted) {
    LogCapture::install();
    testsupport::Sandbox sandbox;
    testsupport::TempFolder certs("skyfold-certs");
    if (!testsupport::makeLoopbackCertificate(certs.path())) GTEST_SKIP() << "the openssl tool is not available";
    // The server is started with the generated certificate and key, so it serves https.
    testsupport::CloudServer server({certs.path() / "cert.pem", certs.path() / "key.pem"});
    if (!server.started()) GTEST_SKIP() << server.skipReason();
    // On failure the server's own log is printed, to show why it did not start with TLS.
    ASSERT_EQ(server.baseUrl().rfind("https://", 0), 0u)
        << server.baseUrl() << "\n" << std::ifstream(server.dataFolder() / "server.log").rdbuf();
    server.createUser(sandbox.userInfoFile());
    UserInfo info;
    ASSERT_TRUE(readUserInfo(info, sandbox.userInfoFile()));
    // The user's tokens go to the leak check, which the last line consults.
    for (const auto* s : {&info.token, &info.userToken, &info.refresh_token}) LogCapture::addSecret(*s);

    CloudApiSettings settings;
    settings.userInfoFile = sandbox.userInfoFile();
    settings.appSecret = server.appSecret();
    // A sign-in opener that does nothing.
    settings.openSignIn = [](const std::string&) {};

    ::unsetenv("SKYFOLD_CA_FILE");
    {
        // Each block builds its own CloudApi, so each one is created under the environment set
        // just before it.
        CloudApi api(settings);
        const auto mark = LogCapture::size();
        // A null result, a failed POST in the log and no request recorded on the server together
        // mean the connection was refused at the handshake.
        EXPECT_TRUE(api.getFileList("0").is_null()) << "a certificate no authority vouches for was accepted";
        EXPECT_NE(LogCapture::since(mark).find("HTTP Error: POST request failed: "), std::string::npos);
        EXPECT_TRUE(server.requests().empty());
    }

    ::setenv("SKYFOLD_CA_FILE", (certs.path() / "cert.pem").c_str(), 1);
    {
        CloudApi api(settings);
        EXPECT_TRUE(api.getFileList("0").is_object());
        // Object transfers go through the same verification.
        const std::string url = api.getUploadUrl("tls_1.txt").at("url").get<std::string>();
        const std::filesystem::path file = sandbox.home() / "tls.txt";
        std::ofstream(file) << "over tls";
        api.transferClient(L"tls")->uploadFile(url, utf8ToWide(file.string()));
        api.releaseTransferClient(L"tls");
        EXPECT_EQ(server.object("tls_1.txt"), "over tls");
    }
    ::unsetenv("SKYFOLD_CA_FILE");
    // SKYFOLD_CA_FILE was unset above, so later tests in the same program do not inherit the extra
    // authority.
    EXPECT_TRUE(LogCapture::leakedSecrets().empty());
}

}  // namespace
}  // namespace skyfold
