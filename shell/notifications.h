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
#include <string>
#include <string_view>

namespace skyfold {

inline constexpr const wchar_t* kNotificationTitle = L"Lumo云同步盘";

void showNotification(const std::wstring& text);

// The desktop half of showNotification, on its own: true when a notification server took
// the message within `timeout`. Bodies are escaped for servers that declare body markup.
bool sendDesktopNotification(std::wstring_view title, std::wstring_view body, std::chrono::milliseconds timeout);

// The text as it is shown: control characters replaced, cut to 255 UTF-16 code units.
std::wstring notificationText(std::wstring_view text);

}  // namespace skyfold
