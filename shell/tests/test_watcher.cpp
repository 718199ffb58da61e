/*
 * Test peers of the status icon on a private bus, both using connectTo for a registered private
 * connection. TestWatcher owns the watcher name, serves /StatusNotifierWatcher on its own thread
 * and records each RegisterStatusNotifierItem argument for registered(). IconViewer acts as the
 * panel from the caller's thread, using blocking Properties.Get and dbusmenu calls. Each reply
 * becomes plain strings, MenuEntry values or a bool, and a missing or error reply gives nullopt,
 * an empty list or false.
 */
#include "shell/tests/test_watcher.h"

#include <cstring>
#include <string_view>

namespace skyfold::test {
namespace {

DBusConnection* connectTo(const std::string& address) {
    DBusError error;
    dbus_error_init(&error);
    // A private connection is closed and released by this code itself and is not shared with other
    // bus users in the process.
    DBusConnection* c = dbus_connection_open_private(address.c_str(), &error);
    dbus_error_free(&error);
    if (c == nullptr) return nullptr;
    // Losing the bus must not end the test process.
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    dbus_error_init(&error);
    // Hello gives the connection its unique name; without it the bus refuses name requests and
    // method calls.
    if (!dbus_bus_register(c, &error)) {
        dbus_error_free(&error);
        dbus_connection_close(c);
        dbus_connection_unref(c);
        return nullptr;
    }
    return c;
}

void closeConnection(DBusConnection* c) {
    if (c == nullptr) return;
    dbus_connection_close(c);
    dbus_connection_unref(c);
}

// The (ia{sv}av) node at `it`: its id and the properties the tests look at.
MenuEntry readNode(DBusMessageIter* it) {
    MenuEntry entry;
    DBusMessageIter node, props;
    // The node's first field is the int32 id and its second the a{sv} properties; the trailing
    // child array is not read.
    dbus_message_iter_recurse(it, &node);
    dbus_message_iter_get_basic(&node, &entry.id);
    dbus_message_iter_next(&node);
    dbus_message_iter_recurse(&node, &props);
    while (dbus_message_iter_get_arg_type(&props) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter kv, value;
        dbus_message_iter_recurse(&props, &kv);
        const char* key = nullptr;
        dbus_message_iter_get_basic(&kv, &key);
        dbus_message_iter_next(&kv);
        dbus_message_iter_recurse(&kv, &value);
        const int type = dbus_message_iter_get_arg_type(&value);
        // Only string label and type and boolean enabled are read, and other keys are skipped. A
        // node counts as a separator only when its type is exactly "separator".
        if (type == DBUS_TYPE_STRING) {
            const char* s = nullptr;
            dbus_message_iter_get_basic(&value, &s);
            if (std::string_view(key) == "label") entry.label = s;
            if (std::string_view(key) == "type") entry.separator = std::string_view(s) == "separator";
        } else if (type == DBUS_TYPE_BOOLEAN && std::string_view(key) == "enabled") {
            dbus_bool_t b = TRUE;
            dbus_message_iter_get_basic(&value, &b);
            entry.enabled = b;
        }
        dbus_message_iter_next(&props);
    }
    return entry;
}

}  // namespace

TestWatcher::TestWatcher(const std::string& address) {
    dbus_threads_init_default();
    c_ = connectTo(address);
    if (c_ == nullptr) return;
    // With DO_NOT_QUEUE, another owner of the name makes the constructor stop here, not ready and
    // with no thread; the null error argument discards the reason.
    if (dbus_bus_request_name(c_, "org.kde.StatusNotifierWatcher", DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr) !=
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
        return;
    // Static, so the table outlives the registration; only the message function is set, and this
    // is passed to it as user data.
    static const DBusObjectPathVTable table{nullptr, &TestWatcher::onMessage, nullptr, nullptr, nullptr, nullptr};
    if (!dbus_connection_register_object_path(c_, "/StatusNotifierWatcher", &table, this)) return;
    ready_ = true;
    thread_ = std::thread([this] { serve(); });
}

// Joining before closing keeps the serving thread off a closed connection; closing also frees the
// watcher name, which the re-registration test relies on.
TestWatcher::~TestWatcher() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    closeConnection(c_);
}

std::vector<std::string> TestWatcher::registered() const {
    std::lock_guard lock(mu_);
    return registered_;
}

void TestWatcher::serve() {
    // Each round reads, writes and dispatches for up to 50 ms, and dispatching calls onMessage on
    // this thread.
    while (!stop_.load() && dbus_connection_read_write_dispatch(c_, 50)) {
    }
}

DBusHandlerResult TestWatcher::onMessage(DBusConnection* c, DBusMessage* m, void* self) {
    auto* watcher = static_cast<TestWatcher*>(self);
    // Every other message is left to libdbus's default handling.
    if (!dbus_message_is_method_call(m, "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem"))
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const char* service = nullptr;
    DBusMessage* reply = nullptr;
    // The argument is stored as given, and the tests compare it with the icon's bus name; a call
    // without exactly one string gets InvalidArgs and nothing is recorded.
    if (dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &service, DBUS_TYPE_INVALID)) {
        {
            std::lock_guard lock(watcher->mu_);
            watcher->registered_.emplace_back(service);
        }
        reply = dbus_message_new_method_return(m);
    } else {
        reply = dbus_message_new_error(m, DBUS_ERROR_INVALID_ARGS, "RegisterStatusNotifierItem takes (s)");
    }
    dbus_connection_send(c, reply, nullptr);
    dbus_message_unref(reply);
    // Handled in both branches, since a reply has been sent either way.
    return DBUS_HANDLER_RESULT_HANDLED;
}

// Takes no name and starts no thread: the viewer only makes blocking calls from the caller's
// thread.
IconViewer::IconViewer(const std::string& address) {
    dbus_threads_init_default();
    c_ = connectTo(address);
}

IconViewer::~IconViewer() { closeConnection(c_); }

// Takes over the request and unreferences it; the reply, if any, belongs to the caller. The
// blocking send waits up to 2000 ms and turns an error reply into a DBusError, discarded here, so
// errors and timeouts both return null.
DBusMessage* IconViewer::call(DBusMessage* request) {
    if (request == nullptr || c_ == nullptr) return nullptr;
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(c_, request, 2000, nullptr);
    dbus_message_unref(request);
    return reply;
}

// Returns nullopt when the property is unknown (an error reply) or its value is neither a string
// nor an object path; the Menu property, for example, comes back as its path text.
std::optional<std::string> IconViewer::itemText(const std::string& service, const std::string& name) {
    DBusMessage* request = dbus_message_new_method_call(service.c_str(), "/StatusNotifierItem",
                                                        "org.freedesktop.DBus.Properties", "Get");
    const char* iface = "org.kde.StatusNotifierItem";
    const char* prop = name.c_str();
    dbus_message_append_args(request, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop, DBUS_TYPE_INVALID);
    DBusMessage* reply = call(request);
    if (reply == nullptr) return std::nullopt;
    std::optional<std::string> value;
    DBusMessageIter it, v;
    if (dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&it, &v);
        const int type = dbus_message_iter_get_arg_type(&v);
        if (type == DBUS_TYPE_STRING || type == DBUS_TYPE_OBJECT_PATH) {
            const char* s = nullptr;
            dbus_message_iter_get_basic(&v, &s);
            value = s;
        }
    }
    dbus_message_unref(reply);
    return value;
}

std::optional<std::pair<std::string, std::string>> IconViewer::toolTip(const std::string& service) {
    DBusMessage* request = dbus_message_new_method_call(service.c_str(), "/StatusNotifierItem",
                                                        "org.freedesktop.DBus.Properties", "Get");
    const char* iface = "org.kde.StatusNotifierItem";
    const char* prop = "ToolTip";
    dbus_message_append_args(request, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop, DBUS_TYPE_INVALID);
    DBusMessage* reply = call(request);
    if (reply == nullptr) return std::nullopt;
    std::optional<std::pair<std::string, std::string>> value;
    DBusMessageIter it, v, s;
    if (dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&it, &v);
        char* signature = dbus_message_iter_get_signature(&v);
        // The tooltip struct holds icon name, pixmaps, title and text; only the last two are
        // returned, and any other signature yields nullopt.
        if (std::strcmp(signature, "(sa(iiay)ss)") == 0) {
            dbus_message_iter_recurse(&v, &s);
            dbus_message_iter_next(&s);  // icon name
            dbus_message_iter_next(&s);  // pixmaps
            const char* title = nullptr;
            const char* text = nullptr;
            dbus_message_iter_get_basic(&s, &title);
            dbus_message_iter_next(&s);
            dbus_message_iter_get_basic(&s, &text);
            value = std::make_pair(std::string(title), std::string(text));
        }
        // libdbus allocates the signature string, so it must be freed with dbus_free.
        dbus_free(signature);
    }
    dbus_message_unref(reply);
    return value;
}

std::vector<MenuEntry> IconViewer::menu(const std::string& service, unsigned* revision) {
    // The menu lives at the path that the item's Menu property names.
    const std::optional<std::string> path = itemText(service, "Menu");
    if (!path) return {};
    DBusMessage* request = dbus_message_new_method_call(service.c_str(), path->c_str(), "com.canonical.dbusmenu",
                                                        "GetLayout");
    // Parent 0 is the root, depth -1 asks for all levels, and the empty name list asks for every
    // property.
    const dbus_int32_t parent = 0, depth = -1;
    DBusMessageIter args, names;
    dbus_message_iter_init_append(request, &args);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &parent);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &depth);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &names);
    dbus_message_iter_close_container(&args, &names);
    DBusMessage* reply = call(request);
    if (reply == nullptr) return {};
    std::vector<MenuEntry> entries;
    // The reply is a revision, then the root node; any other reply shape yields an empty list.
    if (std::string_view(dbus_message_get_signature(reply)) == "u(ia{sv}av)") {
        DBusMessageIter it, root, children;
        dbus_message_iter_init(reply, &it);
        dbus_uint32_t rev = 0;
        dbus_message_iter_get_basic(&it, &rev);
        if (revision != nullptr) *revision = rev;
        dbus_message_iter_next(&it);
        dbus_message_iter_recurse(&it, &root);
        dbus_message_iter_next(&root);  // id
        dbus_message_iter_next(&root);  // properties
        // Only the root's direct children become entries; nested submenus are not flattened.
        dbus_message_iter_recurse(&root, &children);
        while (dbus_message_iter_get_arg_type(&children) == DBUS_TYPE_VARIANT) {
            DBusMessageIter child;
            dbus_message_iter_recurse(&children, &child);
            entries.push_back(readNode(&child));
            dbus_message_iter_next(&children);
        }
    }
    dbus_message_unref(reply);
    return entries;
}

bool IconViewer::click(const std::string& service, int id) {
    // The path is fixed to /MenuBar rather than read from the Menu property as menu() does. The
    // arguments are the item id, the event name, an int32 0 as data and timestamp 0.
    DBusMessage* request = dbus_message_new_method_call(service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event");
    DBusMessageIter args, data;
    dbus_message_iter_init_append(request, &args);
    const dbus_int32_t item = id;
    const char* event = "clicked";
    const dbus_int32_t none = 0;
    const dbus_uint32_t timestamp = 0;
    dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &item);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &event);
    dbus_message_iter_open_container(&args, DBUS_TYPE_VARIANT, "i", &data);
    dbus_message_iter_append_basic(&data, DBUS_TYPE_INT32, &none);
    dbus_message_iter_close_container(&args, &data);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &timestamp);
    DBusMessage* reply = call(request);
    if (reply == nullptr) return false;
    const bool ok = dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
    dbus_message_unref(reply);
    return ok;
}

bool IconViewer::aboutToShow(const std::string& service, int id) {
    DBusMessage* request =
        dbus_message_new_method_call(service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "AboutToShow");
    const dbus_int32_t item = id;
    dbus_message_append_args(request, DBUS_TYPE_INT32, &item, DBUS_TYPE_INVALID);
    DBusMessage* reply = call(request);
    if (reply == nullptr) return false;
    // True whenever the reply carries one boolean, whatever its value, so it shows the call was
    // answered, not whether the menu needs an update.
    const bool ok = std::string_view(dbus_message_get_signature(reply)) == "b";
    dbus_message_unref(reply);
    return ok;
}

}  // namespace skyfold::test
