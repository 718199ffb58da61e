/*
 * Stands in for a desktop notification daemon on a given bus. The constructor takes the well-known
 * notification name and starts a thread running serve, which pops each incoming message and passes
 * it to handle. handle answers GetCapabilities with the configured list. It records every Notify
 * call in calls_ under mutex_, so calls() can copy them from the test thread, and replies with an
 * id or, in Silent mode, not at all. The destructor stops and joins that thread before it closes
 * the connection.
 */
#include "shell/tests/fake_notification_server.h"

namespace skyfold::test {

FakeNotificationServer::FakeNotificationServer(const std::string& busAddress, std::vector<std::string> capabilities,
                                               Mode mode)
    : capabilities_(std::move(capabilities)), mode_(mode) {
    // libdbus locking is switched on because the connection is opened here and then used by the
    // serving thread.
    dbus_threads_init_default();
    DBusError error;
    dbus_error_init(&error);
    connection_ = dbus_connection_open_private(busAddress.c_str(), &error);
    // DO_NOT_QUEUE makes the request fail at once when another connection owns the name. That
    // leaves ready_ false and no thread started; the destructor still closes a connection that did
    // open.
    if (connection_ == nullptr || !dbus_bus_register(connection_, &error) ||
        dbus_bus_request_name(connection_, "org.freedesktop.Notifications", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        dbus_error_free(&error);
        return;
    }
    ready_ = true;
    thread_ = std::thread([this] { serve(); });
}

FakeNotificationServer::~FakeNotificationServer() {
    // Set before the join, so serve's loop ends after its current read_write round of at most 50
    // ms.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (connection_ != nullptr) {
        dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
    }
}

std::vector<NotifyCall> FakeNotificationServer::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void FakeNotificationServer::serve() {
    // The 50 ms timeout bounds how long stop_ can go unseen; the loop also ends when read_write
    // reports the connection closed.
    while (!stop_ && dbus_connection_read_write(connection_, 50)) {
        while (DBusMessage* m = dbus_connection_pop_message(connection_)) {
            handle(m);
            dbus_message_unref(m);
        }
    }
}

void FakeNotificationServer::handle(DBusMessage* m) {
    if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL) return;
    DBusMessage* reply = nullptr;
    if (dbus_message_is_method_call(m, "org.freedesktop.Notifications", "GetCapabilities")) {
        // Silent mode sends no reply, so the caller waits until its own timeout runs out.
        if (mode_ == Mode::Silent) return;
        reply = dbus_message_new_method_return(m);
        DBusMessageIter it, array;
        dbus_message_iter_init_append(reply, &it);
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING, &array);
        for (const auto& c : capabilities_) {
            const char* p = c.c_str();
            dbus_message_iter_append_basic(&array, DBUS_TYPE_STRING, &p);
        }
        dbus_message_iter_close_container(&it, &array);
    } else if (dbus_message_is_method_call(m, "org.freedesktop.Notifications", "Notify")) {
        NotifyCall call;
        DBusMessageIter it, sub;
        const char* s = nullptr;
        // The expected arguments are app name, replaces id, icon, summary, body, actions, hints
        // and expire timeout. On a mismatch the call is still recorded, with the received
        // signature in appName so that a failing test shows it.
        bool ok = dbus_message_has_signature(m, "susssasa{sv}i") && dbus_message_iter_init(m, &it);
        if (ok) {
            dbus_message_iter_get_basic(&it, &s);
            call.appName = s;
            dbus_message_iter_next(&it);
            dbus_message_iter_get_basic(&it, &call.replacesId);
            dbus_message_iter_next(&it);
            dbus_message_iter_get_basic(&it, &s);
            call.appIcon = s;
            dbus_message_iter_next(&it);
            dbus_message_iter_get_basic(&it, &s);
            call.summary = s;
            dbus_message_iter_next(&it);
            dbus_message_iter_get_basic(&it, &s);
            call.body = s;
            dbus_message_iter_next(&it);
            dbus_message_iter_recurse(&it, &sub);
            while (dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_STRING) {
                dbus_message_iter_get_basic(&sub, &s);
                call.actions.push_back(s);
                dbus_message_iter_next(&sub);
            }
            dbus_message_iter_next(&it);  // hints
            dbus_message_iter_next(&it);
            dbus_message_iter_get_basic(&it, &call.expireTimeout);
        } else {
            call.appName = std::string("<bad signature ") + dbus_message_get_signature(m) + ">";
        }
        // Copied out before call is moved into calls_.
        const dbus_uint32_t replaces = call.replacesId;
        {
            // Recorded before any reply goes out, so once the client's Notify has returned,
            // calls() already includes it; Silent mode records it too.
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        if (mode_ == Mode::Silent) return;
        if (ok) {
            // Ids count up from 1 for each server: the first new notification gets 1 and the next
            // gets 2, while a call replacing 7 gets 7 back.
            reply = dbus_message_new_method_return(m);
            // The id of the replaced notification, else a new one.
            const dbus_uint32_t id = replaces != 0 ? replaces : ++lastId_;
            dbus_message_append_args(reply, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
        } else {
            reply = dbus_message_new_error(m, DBUS_ERROR_INVALID_ARGS, "unexpected signature");
        }
    } else {
        // Every other method, GetServerInformation included, gets an UnknownMethod error.
        reply = dbus_message_new_error(m, DBUS_ERROR_UNKNOWN_METHOD, "not served by the test double");
    }
    dbus_connection_send(connection_, reply, nullptr);
    dbus_message_unref(reply);
}

}  // namespace skyfold::test
