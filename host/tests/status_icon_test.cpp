// The running client's status icon end to end: the real skyfold executable in a sandbox on a
// private dbus-daemon with a test watcher, against the real skyfold-cloud and the mounted
// drive. A viewer reads the icon as a panel does and clicks its menu.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/tests/process_sandbox.h"
#include "shell/status_icon.h"
#include "shell/tests/private_session_bus.h"
#include "shell/tests/test_watcher.h"
#include "tests/support/cloud_server.h"
#include "tests/support/programs.h"

namespace skyfold {
namespace {

using namespace std::chrono_literals;
using hosttest::Child;
using hosttest::Sandbox;
namespace fs = std::filesystem;
using testsupport::RunResult;

const std::string& Banner = hosttest::ClientBanner;

class DesktopIconTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = testsupport::fuseUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
        if (bus_.address().empty()) GTEST_SKIP() << "no private session bus: " << bus_.why();
        server_ = std::make_unique<testsupport::CloudServer>();
        if (!server_->started()) GTEST_SKIP() << server_->skipReason();
        // Skips rather than fails when FUSE, the private bus or the cloud server is missing. The
        // user is created, with its info written under the sandbox's config folder, before any
        // client starts.
        server_->createUser(box_.root() / "config" / "brivon" / "user_info");
    }
    // Stops the client with the `-stop` command rather than a signal and expects it to exit within
    // 90 seconds. A test that already ended the client through the Quit item leaves nothing to do
    // here.
    void TearDown() override {
        if (client_ && client_->running()) {
            skyfold({"-stop"});
            EXPECT_TRUE(client_->waitExit(90s)) << client_->output();
        }
    }
    // Every run of the executable gets the cloud's app secret and the private bus address, so the
    // client and the one-shot commands reach the same server and bus as the viewer.
    std::vector<std::string> env() const {
        return {"SKYFOLD_APP_SECRET=" + server_->appSecret(), "DBUS_SESSION_BUS_ADDRESS=" + bus_.address()};
    }
    RunResult skyfold(const std::vector<std::string>& args) { return hosttest::runSkyfold(box_, args, env()); }
    // Polls the viewer's IconName property until it equals `icon` or `limit` passes. itemText
    // yields an optional, so an item that is not yet there compares unequal and polling goes on.
    bool iconBecomes(test::IconViewer& viewer, const std::string& name, const char* icon, std::chrono::seconds limit) {
        return testsupport::eventually([&] { return viewer.itemText(name, "IconName") == icon; }, limit);
    }
    fs::path drive() const { return box_.home() / "BrivonDrive"; }

    Sandbox box_;
    test::PrivateSessionBus bus_;
    std::unique_ptr<testsupport::CloudServer> server_;
    // Null until a test starts the client; TearDown checks this before stopping it.
    std::unique_ptr<Child> client_;
};

TEST_F(DesktopIconTest, FollowsTheServiceThePauseAndRefusedFilesAndItsMenuActs) {
    // The watcher must be on the bus before the client starts, so the item has somewhere to
    // register. It is held by pointer so it can be replaced later to imitate a panel restart.
    auto watcher = std::make_unique<test::TestWatcher>(bus_.address());
    ASSERT_TRUE(watcher->ready());
    test::IconViewer viewer(bus_.address());
    ASSERT_TRUE(viewer.ready());
    hosttest::StartOptions options;
    options.addEnvironment = env();
    // With an empty argument list the client runs as a child process that keeps running, with the
    // test's environment added.
    client_ = std::make_unique<Child>(box_, std::vector<std::string>{}, options);
    ASSERT_TRUE(client_->waitForOutput(Banner, 20s)) << client_->output();
    ASSERT_TRUE(testsupport::eventually([&] { return !watcher->registered().empty(); }, 30s)) << client_->output();
    // The first registered name identifies the client's item in every later viewer call.
    const std::string name = watcher->registered().front();

    ASSERT_TRUE(iconBecomes(viewer, name, "folder-remote", 30s)) << viewer.itemText(name, "IconName").value_or("?");
    EXPECT_EQ(viewer.itemText(name, "Status"), "Active");
    EXPECT_EQ(viewer.toolTip(name)->second, "In sync");
    std::vector<test::MenuEntry> menu;
    // The menu is polled because the drive entry is waited for until it appears; it must show the
    // mounted path and be disabled.
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            menu = viewer.menu(name);
            return std::any_of(menu.begin(), menu.end(), [&](const test::MenuEntry& e) {
                return e.label == "Drive: connected at " + drive().string() && !e.enabled;
            });
        },
        10s));
    // Only the first entry and a minimum of five entries are fixed here; the other entries are
    // checked by position later.
    ASSERT_GE(menu.size(), 5u);
    EXPECT_EQ(menu.front().label, "Open the drive folder");

    // The service stops, and comes back.
    server_->stop();
    // Stopping the server must turn the icon offline within 20 seconds, with a tooltip that starts
    // with "Offline"; restarting the server must bring back the in-sync icon.
    ASSERT_TRUE(iconBecomes(viewer, name, "network-offline", 20s)) << client_->output();
    EXPECT_EQ(viewer.toolTip(name)->second.rfind("Offline", 0), 0u) << viewer.toolTip(name)->second;
    server_->start();
    ASSERT_TRUE(iconBecomes(viewer, name, "folder-remote", 20s)) << client_->output();

    // A refused file asks for attention until the menu is opened.
    std::ofstream(drive() / "我的书架" / "tool.exe") << "not a document";
    // The client refuses the .exe written into the shelf. The icon switches to the warning name
    // with status NeedsAttention, and the tooltip names the extension.
    ASSERT_TRUE(iconBecomes(viewer, name, "dialog-warning", 30s)) << client_->output();
    EXPECT_EQ(viewer.itemText(name, "Status"), "NeedsAttention");
    EXPECT_NE(viewer.toolTip(name)->second.find(".exe"), std::string::npos) << viewer.toolTip(name)->second;
    // Announcing that the root menu is about to show counts as opening it, which must clear the
    // attention state.
    EXPECT_TRUE(viewer.aboutToShow(name, MenuRootId));
    ASSERT_TRUE(iconBecomes(viewer, name, "folder-remote", 10s));
    EXPECT_EQ(viewer.itemText(name, "Status"), "Active");

    // The menu's pause item pauses (as `skyfold status` shows) and resumes; `skyfold pause`
    // shows on the icon too.
    ASSERT_TRUE(viewer.click(name, MenuPauseId));
    // The client's own status JSON must agree with the icon, and the second-to-last menu entry
    // must then read "Resume sync".
    ASSERT_TRUE(iconBecomes(viewer, name, "media-playback-pause", 10s));
    EXPECT_EQ(nlohmann::json::parse(skyfold({"status", "--json"}).out)["paused"], true);
    const auto paused = viewer.menu(name);
    ASSERT_GE(paused.size(), 2u);
    EXPECT_EQ(paused[paused.size() - 2].label, "Resume sync");
    // The same menu id toggles the pause back off.
    ASSERT_TRUE(viewer.click(name, MenuPauseId));
    ASSERT_TRUE(iconBecomes(viewer, name, "folder-remote", 10s));
    EXPECT_EQ(nlohmann::json::parse(skyfold({"status", "--json"}).out)["paused"], false);
    // A pause from the command line reaches the icon too. The resume that follows leaves the
    // client unpaused for the remaining steps.
    ASSERT_EQ(skyfold({"pause"}).exitCode, 0);
    ASSERT_TRUE(iconBecomes(viewer, name, "media-playback-pause", 10s));
    ASSERT_EQ(skyfold({"resume"}).exitCode, 0);

    // The panel restarts: the item registers with the new watcher.
    watcher.reset();
    watcher = std::make_unique<test::TestWatcher>(bus_.address());
    ASSERT_TRUE(watcher->ready());
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            const auto names = watcher->registered();
            return std::count(names.begin(), names.end(), name) >= 1;
        },
        10s));

    // Quit stops the client.
    ASSERT_TRUE(viewer.click(name, MenuQuitId));
    EXPECT_TRUE(client_->waitExit(60s)) << client_->output();
}

}  // namespace
}  // namespace skyfold
