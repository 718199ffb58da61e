// Fixture of the tests that talk to a real skyfold-cloud: a sandbox, a server with a signed-in
// user, and a CloudApi built for them whose sign-in opener and notifier only record calls.
// Every credential the test meets is handed to the log leak check at tear-down.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cloud/cloud_api.h"
#include "tests/support/cloud_server.h"
#include "tests/support/log_capture.h"

namespace skyfold {

// The log leak check, installed once in every program that uses this fixture.
inline const bool leakCheckInstalled = (testsupport::installLeakCheck(), true);

// A file's whole content.
inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class CloudServiceTest : public ::testing::Test {
protected:
    static constexpr const char* UserId = "u1000";
    static constexpr const char* SignInUrl = "https://signin.example/lumo";

    void SetUp() override {
        testsupport::LogCapture::install();
        server_ = std::make_unique<testsupport::CloudServer>(serverOptions_);
        if (!server_->started()) GTEST_SKIP() << server_->skipReason();
        testsupport::LogCapture::addSecret(server_->appSecret());
        testsupport::LogCapture::addSecret(server_->adminToken());
        server_->createUser(sandbox_.userInfoFile(), UserId, SignInUrl);
        rememberSecrets();
    }

    void TearDown() override {
        if (!server_ || !server_->started()) return;
        rememberSecrets();
        try {
            for (const auto& r : server_->requests()) {
                testsupport::LogCapture::addSecret(r.value("authorization", ""));
                testsupport::LogCapture::addSecret(r.value("userToken", ""));
                if (r.contains("params") && r["params"].is_object())
                    testsupport::LogCapture::addSecret(r["params"].value("refreshToken", ""));
            }
        } catch (const std::exception&) {
            // the server may have been stopped by the test
        }
        EXPECT_TRUE(testsupport::LogCapture::leakedSecrets().empty()) << "a credential reached the log";
    }

    CloudApiSettings settings(HttpLimits limits = {}) {
        CloudApiSettings s;
        s.userInfoFile = sandbox_.userInfoFile();
        s.appSecret = server_->appSecret();
        s.openSignIn = [this](const std::string& location) { opened_.push_back(location); };
        s.notify = [this](const std::wstring& text) { notices_.push_back(text); };
        s.limits = limits;
        return s;
    }

    std::unique_ptr<CloudApi> makeApi(HttpLimits limits = {}) { return std::make_unique<CloudApi>(settings(limits)); }

    UserInfo fileRecord() const {
        UserInfo info;
        readUserInfo(info, sandbox_.userInfoFile());
        return info;
    }

    void rememberSecrets() const {
        const UserInfo info = fileRecord();
        for (const auto* s : {&info.token, &info.userToken, &info.refresh_token}) testsupport::LogCapture::addSecret(*s);
    }

    // Service requests received for `path`, oldest first.
    std::vector<nlohmann::json> requestsTo(const std::string& path) {
        std::vector<nlohmann::json> out;
        for (const auto& r : server_->requests())
            if (r.value("path", "") == path) out.push_back(r);
        return out;
    }

    testsupport::Sandbox sandbox_;
    testsupport::CloudServer::Options serverOptions_;  // set before SetUp (in a constructor)
    std::unique_ptr<testsupport::CloudServer> server_;
    std::vector<std::string> opened_;
    std::vector<std::wstring> notices_;
};

}  // namespace skyfold
