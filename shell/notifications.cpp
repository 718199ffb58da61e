/*
 * Shows desktop notifications over the session D-Bus, bounded by one deadline per notification.
 * sendDesktopNotification opens a private connection, registers it with Hello, asks the server's
 * capabilities to decide whether the body needs markup escaping, then sends Notify and reads back
 * the id. notificationText cuts text to a balloon's length in UTF-16 units and replaces control
 * characters. NotificationMerger counts repeated failure causes within a window so a later notice
 * can replace the earlier one by its id. showFileNotification also records each notice in a
 * process-wide count under noticesMu and serialises its bus calls, while showNotification sends
 * directly.
 */
#include "shell/notifications.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <dbus/dbus.h>

#include "platform/console.h"
#include "platform/text.h"

namespace skyfold {
namespace {

// The limit is counted in UTF-16 units, so a character above U+FFFF takes two of them.
constexpr std::size_t kMaxTextUnits = 255;  // a balloon's text field without its NUL
constexpr auto kBusTimeout = std::chrono::milliseconds(2000);

constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";

struct ConnectionCloser {
    void operator()(DBusConnection* c) const {
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;

struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// Frees the error's text when it goes out of scope.
class BusError {
public:
    BusError() { dbus_error_init(&error_); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { dbus_error_free(&error_); }
    DBusError* get() { return &error_; }

private:
    DBusError error_;
};

// Milliseconds left until `deadline`, at least 1 (libdbus reads 0 as "no wait" on some calls
// and -1 as its 25 s default).
int remainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left < 1 ? 1 : static_cast<int>(left);
}

// The error text is discarded, so a failure, error or timeout all give a null Message. Each call
// waits only for the time left until the shared deadline.
Message call(DBusConnection* c, DBusMessage* request, std::chrono::steady_clock::time_point deadline) {
    BusError error;
    return Message(dbus_connection_send_with_reply_and_block(c, request, remainingMs(deadline), error.get()));
}

// Opens a private connection to the session bus and says Hello within the deadline.
Connection connectSessionBus(std::chrono::steady_clock::time_point deadline) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Without a session bus address nothing is attempted and the caller gets null, meaning no
    // notification.
    if (address == nullptr || address[0] == '\0') return nullptr;
    BusError error;
    Connection c(dbus_connection_open_private(address, error.get()));
    if (!c) return nullptr;
    // Disabled so that losing this connection cannot end the process.
    dbus_connection_set_exit_on_disconnect(c.get(), FALSE);
    // Registering by hand rather than with dbus_bus_register(), whose wait has no limit
    // that we choose.
    Message hello(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "Hello"));
    if (!hello) return nullptr;
    Message reply = call(c.get(), hello.get(), deadline);
    const char* uniqueName = nullptr;
    if (!reply || !dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_STRING, &uniqueName, DBUS_TYPE_INVALID))
        return nullptr;
    // Storing the unique name from the reply makes libdbus treat the connection as registered.
    if (!dbus_bus_set_unique_name(c.get(), uniqueName)) return nullptr;
    return c;
}

bool serverHasBodyMarkup(DBusConnection* c, std::chrono::steady_clock::time_point deadline) {
    Message request(dbus_message_new_method_call(kNotificationsName, kNotificationsPath, kNotificationsName,
                                                 "GetCapabilities"));
    if (!request) return false;
    Message reply = call(c, request.get(), deadline);
    if (!reply) return false;
    DBusMessageIter it, array;
    // The reply must be an array of strings; anything else is treated as a server without markup.
    if (!dbus_message_iter_init(reply.get(), &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(&it) != DBUS_TYPE_STRING)
        return false;
    dbus_message_iter_recurse(&it, &array);
    // The loop stops at the end of the array, where the argument type is no longer a string.
    while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRING) {
        const char* cap = nullptr;
        dbus_message_iter_get_basic(&array, &cap);
        if (std::string_view(cap) == "body-markup") return true;
        dbus_message_iter_next(&array);
    }
    return false;
}

// Servers with body markup read the body as a small XML-like language: a file name such as
// "<b>.txt" or "a&b" must show as written.
std::string escapeMarkup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

bool appendString(DBusMessageIter* it, const std::string& s) {
    const char* p = s.c_str();
    return dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
}

// Appends the arguments in Notify's order: app name, replaces id, icon, summary, body, actions,
// hints and expire timeout. The title fills both the app name and the summary, the icon is empty,
// and actions and hints are empty containers.
Message buildNotify(const std::string& title, const std::string& body, dbus_uint32_t replacesId) {
    Message m(dbus_message_new_method_call(kNotificationsName, kNotificationsPath, kNotificationsName, "Notify"));
    if (!m) return nullptr;
    DBusMessageIter it, actions, hints;
    dbus_message_iter_init_append(m.get(), &it);
    const dbus_int32_t expireTimeout = -1;  // the server's default
    const std::string icon;
    bool ok = appendString(&it, title)  // app_name
              && dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &replacesId) && appendString(&it, icon) &&
              appendString(&it, title)  // summary
              && appendString(&it, body);
    ok = ok && dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING, &actions) &&
         dbus_message_iter_close_container(&it, &actions);
    ok = ok && dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &hints) &&
         dbus_message_iter_close_container(&it, &hints);
    ok = ok && dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &expireTimeout);
    // Any failed append, which means libdbus ran out of memory, yields null, and the caller counts
    // the notification as not shown.
    if (!ok) return nullptr;
    return m;
}

}  // namespace

std::wstring notificationText(std::wstring_view text) {
    // Example: 300 characters below U+FFFF give cut true and room 254, so 254 characters are kept
    // and '…' makes 255 units.
    const bool cut = utf16Length(text) > kMaxTextUnits;
    const std::size_t room = cut ? kMaxTextUnits - 1 : kMaxTextUnits;  // keep one unit for "…"
    std::wstring out;
    std::size_t units = 0;
    for (wchar_t c : text) {
        // A character needing two units that would overflow room is dropped whole rather than
        // split.
        const std::size_t needed = static_cast<std::uint32_t>(c) > 0xFFFF ? 2 : 1;
        if (units + needed > room) break;
        out += (c < 0x20 || c == 0x7f) ? L' ' : c;
        units += needed;
    }
    if (cut) out += L'…';
    return out;
}

// True for any non-zero id, including UINT32_MAX, which stands for a notification shown without a
// usable id.
bool sendDesktopNotification(std::wstring_view title, std::wstring_view body, std::chrono::milliseconds timeout) {
    return sendDesktopNotification(title, body, timeout, 0) != 0;
}

// Returns 0 when nothing was shown, otherwise the server's id or UINT32_MAX. A replaces value of 0
// asks the server for a new notification.
std::uint32_t sendDesktopNotification(std::wstring_view title, std::wstring_view body,
                                      std::chrono::milliseconds timeout, std::uint32_t replaces) {
    try {
        static std::once_flag threadsReady;
        // Runs once per process, before the first connection, so libdbus guards its own state when
        // several threads send notifications.
        std::call_once(threadsReady, [] { dbus_threads_init_default(); });
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        Connection c = connectSessionBus(deadline);
        if (!c) return 0;
        std::string bodyText = wideToUtf8(body);
        // Whether to escape is decided on every call by asking the server connected this time.
        if (serverHasBodyMarkup(c.get(), deadline)) bodyText = escapeMarkup(bodyText);
        Message notify = buildNotify(wideToUtf8(title), bodyText, replaces);
        if (!notify) return 0;
        Message reply = call(c.get(), notify.get(), deadline);
        // An error reply counts as not shown, the same as no reply at all.
        if (!reply || dbus_message_get_type(reply.get()) != DBUS_MESSAGE_TYPE_METHOD_RETURN) return 0;
        dbus_uint32_t id = 0;
        // A server that answers without an id still showed the notification; it just
        // cannot be replaced later.
        if (!dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID) || id == 0)
            return UINT32_MAX;
        return id;
    } catch (...) {
        return 0;
    }
}

// Example: count 3 gives "3" followed by the fixed failure text and the cause, while counts of 0
// and 1 return the cause unchanged.
std::wstring mergedNotificationText(const std::wstring& cause, unsigned count) {
    if (count <= 1) return cause;
    return std::to_wstring(count) + L" 个文件上传失败: " + cause;
}

// Expired groups are dropped first, so a cause whose window has closed starts again with count 1
// and id 0, which opens a new notification. The window runs from a group's first notice, not its
// latest. For example, three notices of one cause inside the window give the bodies cause, then
// count 2 and count 3, and the later two replace the id stored by shown().
NotificationMerger::Notice NotificationMerger::add(const std::wstring& cause,
                                                   std::chrono::steady_clock::time_point now) {
    // Groups whose window has closed are of no further use.
    for (auto it = groups_.begin(); it != groups_.end();) {
        if (now - it->second.first >= MergeWindow) it = groups_.erase(it);
        else ++it;
    }
    auto [it, fresh] = groups_.try_emplace(cause);
    Group& group = it->second;
    if (fresh) group.first = now;
    ++group.count;
    return Notice{mergedNotificationText(cause, group.count), group.id};
}

// Ids 0 and UINT32_MAX are not stored, so the next notice of that cause opens a new notification
// instead of replacing one.
void NotificationMerger::shown(const std::wstring& cause, std::uint32_t id) {
    auto it = groups_.find(cause);
    if (it != groups_.end() && id != 0 && id != UINT32_MAX) it->second.id = id;
}

namespace {
std::mutex noticesMu;
FileNotices& notices() {
    static auto* shown = new FileNotices();  // lives as long as the process
    return *shown;
}
}  // namespace

// Returns a copy taken under the lock, so the caller can read it without holding noticesMu.
FileNotices fileNoticesShown() {
    std::lock_guard lock(noticesMu);
    return notices();
}

void showFileNotification(const std::wstring& text) {
    try {
        // The count and the last text are updated before any bus call, so they record the attempt
        // even when no desktop server answers.
        const std::wstring cause = notificationText(text);
        {
            std::lock_guard lock(noticesMu);
            ++notices().count;
            notices().last = cause;
        }
        consoleWrite(std::wstring(L"[") + kNotificationTitle + L"] " + cause + L"\n");
        static std::mutex mu;
        static NotificationMerger* merger = new NotificationMerger();  // lives as long as the process
        // Held over the bus call: the next notice of a cause needs the id this one gets.
        std::lock_guard lock(mu);
        // The time is read under the lock, so notices reach the merger in the same order as their
        // timestamps.
        const NotificationMerger::Notice notice = merger->add(cause, std::chrono::steady_clock::now());
        // The merged body goes through notificationText again, because the count prefix can push
        // it past the limit again.
        merger->shown(cause, sendDesktopNotification(kNotificationTitle, notificationText(notice.body), kBusTimeout,
                                                     notice.replaces));
    } catch (...) {
        // Telling the user is best effort; the caller's work goes on.
    }
}

// Has no merging and no count; the id the server returns is not kept.
void showNotification(const std::wstring& text) {
    try {
        const std::wstring shown = notificationText(text);
        consoleWrite(std::wstring(L"[") + kNotificationTitle + L"] " + shown + L"\n");
        sendDesktopNotification(kNotificationTitle, shown, kBusTimeout);
    } catch (...) {
        // Telling the user is best effort; the caller's work goes on.
    }
}

}  // namespace skyfold
