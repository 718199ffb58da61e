// Messages for the user: the tray balloons and the sign-in prompt of the client.
// Every message is written as one line "[Lumo云同步盘] <text>" to standard output (through
// consoleWrite) and, when the session has a message bus (DBUS_SESSION_BUS_ADDRESS), shown
// as a desktop notification titled "Lumo云同步盘" (org.freedesktop.Notifications Notify).
//
// Contract: thread-safe, never throws, never blocks for long: the whole exchange with the
// bus is bounded by a time-out (2 s), after which the message has been printed only. Each
// call opens its own private bus connection and closes it again (messages are rare).
// A text is cut to 255 UTF-16 code units (ending in "…" when cut), as much as a balloon
// shows; line breaks and other control characters become spaces, so the console line stays
// one line whatever a file name holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace skyfold {

inline constexpr const wchar_t* kNotificationTitle = L"Lumo云同步盘";

void showNotification(const std::wstring& text);

// A notice about one file (a refused upload): printed like showNotification, but on the
// desktop the notices of one cause (the same text) within MergeWindow of the first are merged
// into one notification, replaced in place, that counts them: "3 个文件上传失败: <text>".
// A notice after the window starts a new notification.
void showFileNotification(const std::wstring& text);

// Merging by cause, with the clock passed in. Thread-compatible (callers hold a lock).
class NotificationMerger {
public:
    static constexpr std::chrono::seconds MergeWindow{60};
    struct Notice {
        std::wstring body;
        std::uint32_t replaces = 0;  // the desktop notification to replace, 0 for a new one
    };
    // The notification to show for one more notice of `cause` at `now`.
    Notice add(const std::wstring& cause, std::chrono::steady_clock::time_point now);
    // The desktop's id of the notification shown for `cause` (0: none was shown).
    void shown(const std::wstring& cause, std::uint32_t id);

private:
    struct Group {
        std::chrono::steady_clock::time_point first;
        unsigned count = 0;
        std::uint32_t id = 0;
    };
    std::map<std::wstring, Group> groups_;
};

// The notices about files shown so far by this process, and the text of the last one (the
// status icon asks for the user's attention while some are unseen). Thread-safe.
struct FileNotices {
    std::uint64_t count = 0;
    std::wstring last;
};
FileNotices fileNoticesShown();

// "<count> 个文件上传失败: <cause>"; the cause alone for a count of 1.
std::wstring mergedNotificationText(const std::wstring& cause, unsigned count);

// The desktop half of showNotification, on its own: true when a notification server took
// the message within `timeout`. Bodies are escaped for servers that declare body markup.
bool sendDesktopNotification(std::wstring_view title, std::wstring_view body, std::chrono::milliseconds timeout);
// The same, replacing the notification `replaces` (0: a new one); returns the server's id of
// the notification shown, 0 when none was.
std::uint32_t sendDesktopNotification(std::wstring_view title, std::wstring_view body,
                                      std::chrono::milliseconds timeout, std::uint32_t replaces);

// The text as it is shown: control characters replaced, cut to 255 UTF-16 code units.
std::wstring notificationText(std::wstring_view text);

}  // namespace skyfold
