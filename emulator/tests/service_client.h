// Test-side client of skyfold-cloud: plain libcurl requests and an independent signer
// (written here from the wire format, not shared with the server), plus a fixture that
// runs a server in-process on an ephemeral port in its own temporary folder.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "emulator/cloud_server.h"

namespace skyfold::emulator::testing {

inline constexpr const char* kSecret = "a1b2c3d4e5f60718293a4b5c6d7e";
inline constexpr const char* kAdminToken = "admin-token-for-tests";

struct HttpReply {
    CURLcode rc = CURLE_OK;
    long status = 0;
    std::string body;
    std::string headers;  // the reply's header lines as received, "Name: value\r\n" each
    // The value of a header of the reply (its name in any case), or "" when it has none.
    std::string header(const std::string& name) const;
};

// One request with a 30 s time-out. `body` is sent for POST and PUT.
HttpReply httpCall(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
                   const std::string& body = {});

std::string sha256UpperHex(const std::string& text);
std::string md5LowerHex(const std::string& text);
std::int64_t clockMs();

// Params as the client holds them (strings; numbers as their digits) -> the form body.
std::string signedBody(std::map<std::string, std::string> params, const std::string& secret,
                       const std::string& timestamp, const std::string& nonce);
std::string freshNonce();

struct Session {
    std::string userId;
    std::string token;
    std::string userToken;
    std::string refreshToken;
    std::string sn;
};

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A signed service call with the session's headers; returns the parsed envelope
    // (a JSON null when the reply is not JSON).
    nlohmann::json call(const std::string& path, std::map<std::string, std::string> params);
    nlohmann::json callAs(const Session& session, const std::string& path, std::map<std::string, std::string> params);
    HttpReply post(const std::string& path, const std::string& body, const Session& session);
    // The test API with the admin token.
    nlohmann::json admin(const std::string& method, const std::string& path, const std::string& body = {});
    HttpReply adminRaw(const std::string& method, const std::string& path, const std::string& body = {});
    // Cloud id of a top-level folder.
    std::string topFolder(const std::string& name);
    // Stores content through a pre-signed PUT URL; returns the PUT's HTTP status.
    long upload(const std::string& objectName, const std::string& content);

    std::filesystem::path dir_;
    std::unique_ptr<CloudServer> server_;
    std::string base_;
    Session session_;
};

}  // namespace skyfold::emulator::testing
