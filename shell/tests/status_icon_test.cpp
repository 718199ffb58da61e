// The status icon on a private session bus, seen by a test watcher and a panel-like viewer.
#include "shell/status_icon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "shell/tests/private_session_bus.h"
#include "shell/tests/test_watcher.h"
#include "tests/support/log_capture.h"

namespace skyfold {
namespace {

using namespace std::chrono_literals;
using test::IconViewer;
using test::MenuEntry;
using test::PrivateSessionBus;
using test::TestWatcher;
using testsupport::LogCapture;
using Kind = StatusIconState::Kind;

// Checks every 20 ms until the limit, then once more, so a condition that became true during the
// last sleep still passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // Advances by one character, so overlapping matches count: "aaa" holds "aa" twice.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class StatusIconTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test captures the log; the icon's lines are read back through LogCapture::since.
        LogCapture::install();
        // Without a dbus-daemon the test is skipped rather than failed.
        if (bus_.address().empty()) GTEST_SKIP() << "no private session bus: " << bus_.why();
        viewer_ = std::make_unique<IconViewer>(bus_.address());
        ASSERT_TRUE(viewer_->ready());
    }
    StatusIconActions actions() {
        // Counters for the four callbacks, in the order the initializer gives them; they are
        // atomic because the test thread polls them with eventually.
        return {[this] { ++opened_; }, [this] { ++toggled_; }, [this] { ++quit_; }, [this] { ++menus_; }};
    }
    bool registeredWith(const TestWatcher& watcher, const std::string& name, std::size_t times = 1) {
        // True when the watcher has recorded name at least times times; each new registration by
        // the same name adds another entry.
        const auto names = watcher.registered();
        return static_cast<std::size_t>(std::count(names.begin(), names.end(), name)) >= times;
    }

    PrivateSessionBus bus_;
    std::unique_ptr<IconViewer> viewer_;
    std::atomic<int> opened_{0}, toggled_{0}, quit_{0}, menus_{0};
};

TEST_F(StatusIconTest, RegistersAndShowsEachStateAsAPanelReadsIt) {
    // The watcher exists before the icon, so the icon finds a host when it starts and registers at
    // once.
    TestWatcher watcher(bus_.address());
    ASSERT_TRUE(watcher.ready());
    StatusIcon icon(actions(), {Kind::InSync, "In sync", {"Drive: connected at /home/u/BrivonDrive", "Waiting tasks: 0"}, false},
                    bus_.address());
    ASSERT_TRUE(eventually([&] { return !icon.busName().empty() && registeredWith(watcher, icon.busName()); }));
    const std::string name = icon.busName();
    EXPECT_TRUE(name.starts_with("org.freedesktop.StatusNotifierItem-")) << name;

    EXPECT_EQ(viewer_->itemText(name, "Category"), "ApplicationStatus");
    EXPECT_EQ(viewer_->itemText(name, "Id"), "skyfold");
    EXPECT_EQ(viewer_->itemText(name, "Status"), "Active");
    EXPECT_EQ(viewer_->itemText(name, "IconName"), "folder-remote");
    EXPECT_EQ(viewer_->itemText(name, "Menu"), "/MenuBar");
    EXPECT_EQ(viewer_->toolTip(name), std::make_pair(std::string("Skyfold"), std::string("In sync")));
    EXPECT_FALSE(viewer_->itemText(name, "NoSuchProperty"));

    unsigned firstRevision = 0;
    const std::vector<MenuEntry> menu = viewer_->menu(name, &firstRevision);
    // The seven entries are open, separator, two disabled status lines, separator, pause and quit:
    // five fixed entries plus one per status line.
    ASSERT_EQ(menu.size(), 7u);
    EXPECT_EQ(menu[0].label, "Open the drive folder");
    EXPECT_TRUE(menu[1].separator);
    EXPECT_EQ(menu[2].label, "Drive: connected at /home/u/BrivonDrive");
    EXPECT_FALSE(menu[2].enabled);
    EXPECT_EQ(menu[3].label, "Waiting tasks: 0");
    EXPECT_TRUE(menu[4].separator);
    EXPECT_EQ(menu[5].label, "Pause sync");
    EXPECT_EQ(menu[6].label, "Quit Skyfold");

    struct Step {
        StatusIconState state;
        const char* icon;
        const char* status;
    };
    // Only Attention sets Status to NeedsAttention. Each state has its own icon name, and the
    // paused flag turns the entry before quit into Resume sync.
    const Step steps[] = {
        {{Kind::Syncing, "Syncing 3 items, 40% (4.0 MiB of 10.0 MiB)", {"Waiting tasks: 3"}, false}, "view-refresh", "Active"},
        {{Kind::Offline, "Offline: the service does not answer", {"Service: did not answer"}, false}, "network-offline", "Active"},
        {{Kind::Paused, "Paused", {"Sync: paused"}, true}, "media-playback-pause", "Active"},
        {{Kind::Attention, "1 file refused: 禁止添加文件类型: .exe", {"Refused: .exe"}, false}, "dialog-warning",
         "NeedsAttention"},
        {{Kind::InSync, "In sync", {}, false}, "folder-remote", "Active"},
    };
    for (const Step& step : steps) {
        icon.update(step.state);
        // Updates reach the viewer asynchronously, so the icon name is awaited before the other
        // properties are read.
        ASSERT_TRUE(eventually([&] { return viewer_->itemText(name, "IconName") == step.icon; })) << step.icon;
        EXPECT_EQ(viewer_->itemText(name, "Status"), step.status) << step.icon;
        EXPECT_EQ(viewer_->toolTip(name)->second, step.state.tooltip);
        const std::vector<MenuEntry> entries = viewer_->menu(name);
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries[entries.size() - 2].label, step.state.paused ? "Resume sync" : "Pause sync");
        EXPECT_EQ(entries.size(), 5 + step.state.statusLines.size());
    }
    unsigned lastRevision = 0;
    viewer_->menu(name, &lastRevision);
    // The layout revision must have grown across the updates.
    EXPECT_GT(lastRevision, firstRevision);

    // The menu's items act; opening the menu is told too.
    EXPECT_TRUE(viewer_->aboutToShow(name, MenuRootId));
    EXPECT_TRUE(viewer_->click(name, MenuPauseId));
    EXPECT_TRUE(viewer_->click(name, MenuOpenFolderId));
    EXPECT_TRUE(viewer_->click(name, MenuQuitId));
    // StatusLineIds - 1 matches no menu item, so the icon answers with an error, which click
    // reports as false.
    EXPECT_TRUE(viewer_->click(name, StatusLineIds - 1) == false);  // no such item: an error reply
    // AboutToShow on the root counts as one menu opening, and each click runs its action once.
    EXPECT_TRUE(eventually([&] { return toggled_ == 1 && opened_ == 1 && quit_ == 1 && menus_ == 1; }));
}

TEST_F(StatusIconTest, WaitsQuietlyForAWatcherAndRegistersAgainWhenItComesBack) {
    // mark lets the test read only the log lines written after it.
    const std::size_t mark = LogCapture::size();
    StatusIcon icon(actions(), {}, bus_.address());
    // With no watcher on the bus the icon logs exactly one line and keeps waiting; busName is
    // already set, since it owns its name regardless.
    ASSERT_TRUE(eventually([&] { return count(LogCapture::since(mark), "status icon: no status notifier host") == 1; }))
        << LogCapture::since(mark);
    const std::string name = icon.busName();
    ASSERT_FALSE(name.empty());
    std::this_thread::sleep_for(300ms);
    // After 300 ms more there is still exactly one status icon line, so the wait does not repeat
    // its log.
    EXPECT_EQ(count(LogCapture::since(mark), "status icon:"), 1u) << LogCapture::since(mark);

    {
        TestWatcher first(bus_.address());
        ASSERT_TRUE(first.ready());
        // The icon notices the watcher name appear and registers without being told.
        EXPECT_TRUE(eventually([&] { return registeredWith(first, name); }));
    }
    // The panel restarts: its watcher leaves the bus and a new one takes the name.
    TestWatcher second(bus_.address());
    ASSERT_TRUE(second.ready());
    // The first watcher's connection closed at the end of its block and freed the name; the icon
    // must register again with the new owner under the same bus name.
    EXPECT_TRUE(eventually([&] { return registeredWith(second, name); }));
    EXPECT_EQ(viewer_->itemText(name, "IconName"), "folder-remote");
}

TEST(StatusIconWithoutBusTest, LogsOneLineAndDoesNothingElse) {
    LogCapture::install();
    const std::size_t mark = LogCapture::size();
    {
        // The bus address leads nowhere, so the icon cannot connect; empty actions and state are
        // enough since nothing gets shown.
        StatusIcon icon({}, {}, "unix:path=/nonexistent/skyfold-no-bus");
        ASSERT_TRUE(eventually([&] { return count(LogCapture::since(mark), "status icon:") == 1; }));
        EXPECT_EQ(icon.busName(), "");
        // An update without a bus must neither fail nor log.
        icon.update({Kind::Paused, "Paused", {}, true});
    }
    // Destruction adds no line either, so one line in all.
    EXPECT_EQ(count(LogCapture::since(mark), "status icon:"), 1u) << LogCapture::since(mark);
}

}  // namespace
}  // namespace skyfold
