// The process-wide CloudApi (processCloud), built from the environment. One test per process: the instance
// outlives every test of the program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "cloud/cloud_api.h"
#include "host/process_cloud.h"
#include "tests/support/cloud_server.h"
#include "tests/support/log_capture.h"

namespace skyfold {
namespace {

// Checks that processCloud builds one instance from the environment even when its first calls
// race, and that the instance loads its credentials and reaches the service with the stored access
// token.
TEST(CloudApiInstance, BuiltOnceFromTheEnvironmentEvenWhenFirstCallsRace) {
    testsupport::LogCapture::install();
    testsupport::Sandbox sandbox;
    testsupport::CloudServer server;
    if (!server.started()) GTEST_SKIP() << server.skipReason();
    server.createUser(sandbox.userInfoFile());
    ::setenv("SKYFOLD_APP_SECRET", server.appSecret().c_str(), 1);

    // Eight threads each store the address processCloud returns; if any first call built its own
    // instance, some slot would differ from seen[0].
    std::vector<CloudApi*> seen(8, nullptr);
    std::vector<std::thread> callers;
    for (auto& slot : seen) callers.emplace_back([&slot] { slot = &processCloud(); });
    for (auto& t : callers) t.join();
    for (CloudApi* api : seen) EXPECT_EQ(api, seen[0]);
    ASSERT_TRUE(seen[0]->loaded());
    EXPECT_TRUE(processCloud().getFileList("0").is_object());

    // The getFileList call is the only request the service saw, and it carried the access token
    // from the user info file.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    UserInfo info;
    ASSERT_TRUE(readUserInfo(info, sandbox.userInfoFile()));
    EXPECT_EQ(requests[0]["authorization"], info.token);
    // The three tokens are added as secrets only after the calls; the captured log must still hold
    // none of them.
    for (const auto* s : {&info.token, &info.userToken, &info.refresh_token}) testsupport::LogCapture::addSecret(*s);
    EXPECT_TRUE(testsupport::LogCapture::leakedSecrets().empty());
    ::unsetenv("SKYFOLD_APP_SECRET");
}

}  // namespace
}  // namespace skyfold
