/*
 * Tests the notification path. notificationText is checked for its handling of control characters
 * and length, and showNotification for its console line and its bounded wait whatever the desktop
 * side does. Further tests cover markup escaping chosen by the server's capabilities and per-cause
 * merging by NotificationMerger and showFileNotification. Desktop tests start a PrivateSessionBus,
 * point DBUS_SESSION_BUS_ADDRESS at it, put a FakeNotificationServer on it and read back the
 * Notify calls it recorded. StdoutCapture catches the console output, and without dbus-daemon
 * those tests are skipped.
 */
#include "shell/notifications.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/text.h"
#include "shell/tests/fake_notification_server.h"
#include "shell/tests/private_session_bus.h"

namespace skyfold {
namespace {
namespace fs = std::filesystem;
using test::FakeNotificationServer;
using test::PrivateSessionBus;

// Sends standard output to a temporary file until text() is called; removes the file.
class StdoutCapture {
public:
    // mkstemp fills in the XXXXXX in place and opens the file; the old stdout is kept in saved_ so
    // that restore can put it back.
    StdoutCapture() {
        char name[] = "/tmp/skyfold-stdout-XXXXXX";
        fd_ = ::mkstemp(name);
        path_ = name;
        saved_ = ::dup(1);
        ::dup2(fd_, 1);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    ~StdoutCapture() {
        restore();
        ::unlink(path_.c_str());
    }
    // Restores first, so later writes go to the real stdout and the file holds only what was
    // written while captured.
    std::string text() {
        restore();
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    // Idempotent: saved_ becomes -1 after the first call, so text() followed by the destructor
    // restores only once.
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, 1);
        ::close(saved_);
        ::close(fd_);
        saved_ = -1;
    }
    int fd_ = -1;
    int saved_ = -1;
    std::string path_;
};

// The expected console form is the app name in brackets, a space, the UTF-8 text and a newline.
std::string consoleLine(const std::wstring& text) { return "[Lumo云同步盘] " + wideToUtf8(text) + "\n"; }

TEST(NotificationTextTest, ControlCharactersAndLengthAreTamed) {
    const std::wstring u254(254, L'a');
    struct Case { const char* name; std::wstring in; std::wstring out; };
    // The limit is 255 UTF-16 units, ellipsis included, so 256 units become 254 plus the ellipsis.
    // A surrogate pair that ends exactly at 255 stays, and 254 letters plus a pair (256 units)
    // lose the pair. 253 letters, a pair and two more letters (257) keep only the 253 letters and
    // the ellipsis (254 units), because the pair is not split. CR, LF, TAB and NUL each become one
    // space.
    const Case cases[] = {
        {"plain", L"剩余空间不够，无法上传文件", L"剩余空间不够，无法上传文件"},
        {"line breaks in a file name", L"禁止添加文件类型: .z\nfake line\r\t", L"禁止添加文件类型: .z fake line  "},
        {"embedded NUL", std::wstring(L"a\0b", 3), L"a b"},
        {"exactly 255 units", std::wstring(255, L'x'), std::wstring(255, L'x')},
        {"256 units", std::wstring(256, L'x'), std::wstring(254, L'x') + L"…"},
        {"pair ending at 255 units", std::wstring(253, L'a') + L"\U0001F600", std::wstring(253, L'a') + L"\U0001F600"},
        {"pair past the limit", u254 + L"\U0001F600", u254 + L"…"},
        {"pair across the cut", std::wstring(253, L'a') + L"\U0001F600" + L"zz", std::wstring(253, L'a') + L"…"},
    };
    for (const auto& c : cases) {
        const std::wstring shown = notificationText(c.in);
        EXPECT_EQ(shown, c.out) << c.name;
        EXPECT_LE(utf16Length(shown), 255u) << c.name;
    }
}

// Whatever state the desktop side is in, the console line is written exactly once and the
// caller is not held up for long.
TEST(NotificationTest, ConsoleLineAlwaysAndNoLongWaitWithoutAWorkingServer) {
    PrivateSessionBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "no private session bus: " << bus.why();
    // Emplaced only in the last case and kept alive to the end, so the final check can still read
    // its calls.
    std::optional<FakeNotificationServer> silent;

    struct Case { const char* name; std::optional<std::string> address; bool silentServer; };
    const Case cases[] = {
        {"no session bus", std::nullopt, false},
        {"bus address leads nowhere", "unix:path=/nonexistent/skyfold/bus", false},
        {"no notification server on the bus", bus.address(), false},
        {"server that never answers", bus.address(), true},
    };
    for (const auto& c : cases) {
        // The four cases are an absent variable, a dead address, a bus with the name unowned (the
        // private bus has no service activation) and an owner that never replies.
        if (c.address) {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", c.address->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
        if (c.silentServer) {
            silent.emplace(bus.address(), std::vector<std::string>{}, FakeNotificationServer::Mode::Silent);
            ASSERT_TRUE(silent->ready());
        }
        const std::wstring text = L"获取剩余空间失败，无法上传文件";
        const auto start = std::chrono::steady_clock::now();
        StdoutCapture out;
        showNotification(text);
        EXPECT_EQ(out.text(), consoleLine(text)) << c.name;
        // The bound is generous; the point is that a missing or mute server cannot hold the caller
        // indefinitely.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << c.name;
        // With a 300 ms budget every case must report failure, the silent server included, since
        // it never returns an id.
        EXPECT_FALSE(sendDesktopNotification(L"t", L"b", std::chrono::milliseconds(300))) << c.name;
    }
    // Passes only if the last case ran. At least one Notify must have reached the silent server,
    // so its failure comes from the missing reply and not from nothing being sent.
    ASSERT_TRUE(silent.has_value());
    EXPECT_FALSE(silent->calls().empty()) << "the silent server never saw the message";
}

TEST(NotificationTest, DesktopNotificationCarriesTitleAndBody) {
    PrivateSessionBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "no private session bus: " << bus.why();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    // The capabilities lack body-markup, so the body is sent unescaped.
    FakeNotificationServer server(bus.address(), {"body"}, FakeNotificationServer::Mode::Answer);
    ASSERT_TRUE(server.ready());

    const std::wstring text = L"禁止添加文件类型: .zip";
    StdoutCapture out;
    showNotification(text);
    EXPECT_EQ(out.text(), consoleLine(text));

    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].appName, "Lumo云同步盘");
    EXPECT_EQ(calls[0].summary, "Lumo云同步盘");
    EXPECT_EQ(calls[0].body, wideToUtf8(text));
    // Zero asks for a new notification, -1 leaves expiry to the server, and an empty actions list
    // means no buttons.
    EXPECT_EQ(calls[0].replacesId, 0u);
    EXPECT_TRUE(calls[0].actions.empty());
    EXPECT_EQ(calls[0].expireTimeout, -1);
}

TEST(NotificationTest, BodyIsEscapedOnlyForServersThatReadMarkup) {
    PrivateSessionBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "no private session bus: " << bus.why();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

    // The newline becomes a space in every output. Only a server that advertises body-markup gets
    // &, < and > escaped, so the existing &amp; turns into &amp;amp;. The console line is never
    // escaped.
    const std::wstring text = L"禁止添加文件类型: .<b>&amp;\n";
    struct Case { const char* name; std::vector<std::string> capabilities; std::string body; };
    const Case cases[] = {
        {"plain server", {"body", "actions"}, "禁止添加文件类型: .<b>&amp; "},
        {"markup server", {"body", "body-markup"}, "禁止添加文件类型: .&lt;b&gt;&amp;amp; "},
    };
    for (const auto& c : cases) {
        // Each server is destroyed at the end of its iteration, which frees the name so the next
        // one can own it; its name request does not queue.
        FakeNotificationServer server(bus.address(), c.capabilities, FakeNotificationServer::Mode::Answer);
        ASSERT_TRUE(server.ready()) << c.name;
        StdoutCapture out;
        showNotification(text);
        EXPECT_EQ(out.text(), consoleLine(L"禁止添加文件类型: .<b>&amp; ")) << c.name;
        const auto calls = server.calls();
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_EQ(calls[0].body, c.body) << c.name;
    }
}

TEST(NotificationMergeTest, NoticesOfOneCauseWithinAMinuteAreCounted) {
    using namespace std::chrono_literals;
    NotificationMerger merger;
    const auto t0 = std::chrono::steady_clock::now();
    const std::wstring zip = L"禁止添加文件类型: .zip";
    const std::wstring full = L"剩余空间不够，无法上传文件";
    struct Step {
        std::chrono::seconds at;
        const std::wstring* cause;
        std::wstring body;
        std::uint32_t replaces;  // what the notice replaces
        std::uint32_t shownAs;   // the id the desktop gives it
    };
    // A group lasts under one minute from its first notice. The zip notice at 59 s still joins the
    // group begun at 0 s (count 3, replacing id 7), while the one at 60 s begins a new group. Each
    // group keeps the id passed to shown() and later notices replace it. The other cause (20 s, 61
    // s) keeps its own group and id 9.
    const Step steps[] = {
        {0s, &zip, zip, 0, 7},
        {10s, &zip, L"2 个文件上传失败: " + zip, 7, 7},
        {20s, &full, full, 0, 9},  // another cause: a notification of its own
        {59s, &zip, L"3 个文件上传失败: " + zip, 7, 7},
        {60s, &zip, zip, 0, 11},  // the first one's minute is over: a new group
        {61s, &full, L"2 个文件上传失败: " + full, 9, 9},
        {65s, &zip, L"2 个文件上传失败: " + zip, 11, 11},
    };
    for (const auto& s : steps) {
        const auto notice = merger.add(*s.cause, t0 + s.at);
        EXPECT_EQ(notice.body, s.body) << s.at.count();
        EXPECT_EQ(notice.replaces, s.replaces) << s.at.count();
        merger.shown(*s.cause, s.shownAs);
    }
    // Without a desktop the count still goes on; there is just nothing to replace.
    NotificationMerger headless;
    // Passing id 0 to shown() stands for no desktop notification.
    EXPECT_EQ(headless.add(zip, t0).replaces, 0u);
    headless.shown(zip, 0);
    const auto second = headless.add(zip, t0 + 1s);
    EXPECT_EQ(second.body, L"2 个文件上传失败: " + zip);
    EXPECT_EQ(second.replaces, 0u);
}

TEST(NotificationMergeTest, FileNoticesReplaceTheirDesktopNotification) {
    PrivateSessionBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "no private session bus: " << bus.why();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    FakeNotificationServer server(bus.address(), {"body"}, FakeNotificationServer::Mode::Answer);
    ASSERT_TRUE(server.ready());

    // No other test here uses this cause text, so earlier notices do not count toward it.
    const std::wstring text = L"禁止添加文件类型: .merge-test";
    StdoutCapture out;
    for (int i = 0; i < 3; ++i) showFileNotification(text);
    // The console keeps one line per file.
    EXPECT_EQ(out.text(), consoleLine(text) + consoleLine(text) + consoleLine(text));

    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].body, wideToUtf8(text));
    EXPECT_EQ(calls[0].replacesId, 0u);
    EXPECT_EQ(calls[2].body, "3 个文件上传失败: " + wideToUtf8(text));
    // The fake server numbers new notifications itself, so only the relation between ids is
    // checked: the second and third calls replace the id the first one got.
    EXPECT_NE(calls[1].replacesId, 0u);
    EXPECT_EQ(calls[2].replacesId, calls[1].replacesId) << "one notification, replaced in place";
}

}  // namespace
}  // namespace skyfold
