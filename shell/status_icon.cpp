/*
 * Publishes a tray status icon on the session D-Bus: a StatusNotifierItem object at
 * /StatusNotifierItem whose menu is a dbusmenu object at /MenuBar. The constructor starts a thread
 * that runs run(), which opens a private bus connection, says Hello within a 2 s limit, and then
 * hands the connection to a Bus that exports both objects, claims a per-process name and loops
 * until stopped. Other threads only store the wanted state under mu_ through update(); the loop
 * copies it after each dispatch and, when it differs from what is shown, sends the signals that
 * tell hosts to read the properties again. Method calls and menu clicks are answered on the bus
 * thread, and the StatusIconActions callbacks run there too.
 */
#include "shell/status_icon.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string_view>

#include <unistd.h>

#include "log/log_statement.h"
#include "shell/dbus_wire.h"
#include "shell/status_menu.h"

namespace skyfold {
namespace {

using namespace dbuswire;

constexpr const char* ItemPath = "/StatusNotifierItem";
constexpr const char* MenuPath = "/MenuBar";
constexpr const char* ItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* MenuInterface = "com.canonical.dbusmenu";
constexpr const char* PropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* IntrospectableInterface = "org.freedesktop.DBus.Introspectable";
constexpr const char* WatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* WatcherPath = "/StatusNotifierWatcher";
// Upper bound, in milliseconds, of every blocking call to the bus daemon (Hello, RequestName,
// AddMatch, NameHasOwner).
constexpr int BusTimeoutMs = 2000;
// Longest wait for bus traffic in one turn of the loop, so a stop request or a new wanted state is
// noticed within about this time.
constexpr int LoopWaitMs = 100;

// Only Attention maps to "NeedsAttention"; every other kind is "Active", so going from Syncing to
// InSync, for example, changes no status.
const char* statusText(StatusIconState::Kind kind) {
    return kind == StatusIconState::Kind::Attention ? "NeedsAttention" : "Active";
}

// Returned as is by Introspect on the item path; its property types must match what
// putItemProperty writes for each name.
constexpr const char* ItemIntrospection = R"xml(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>
)xml";

// Returned by Introspect on the menu path; the property types must match putMenuProperty and the
// method signatures those that answerMenu parses.
constexpr const char* MenuIntrospection = R"xml(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
    <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>
)xml";

// The strings of an "as" argument at `it`.
std::vector<std::string> readStrings(DBusMessageIter* it) {
    // Empty when the argument is not an array; reading stops at the first element that is not a
    // string. `it` itself is not advanced, so a caller that reads on must call
    // dbus_message_iter_next.
    std::vector<std::string> out;
    if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return out;
    DBusMessageIter items;
    dbus_message_iter_recurse(it, &items);
    while (dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_STRING) {
        const char* s = nullptr;
        dbus_message_iter_get_basic(&items, &s);
        out.emplace_back(s);
        dbus_message_iter_next(&items);
    }
    return out;
}

// The int32 elements of an "ai" argument at `it`, with the same rules as readStrings: empty for a
// non-array, stops at the first other type, and leaves `it` where it was.
std::vector<dbus_int32_t> readInts(DBusMessageIter* it) {
    std::vector<dbus_int32_t> out;
    if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return out;
    DBusMessageIter items;
    dbus_message_iter_recurse(it, &items);
    while (dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_INT32) {
        dbus_int32_t v = 0;
        dbus_message_iter_get_basic(&items, &v);
        out.push_back(v);
        dbus_message_iter_next(&items);
    }
    return out;
}

// An empty a(iiay) array: the item sends no images and is shown only through its icon names.
bool putNoPixmaps(DBusMessageIter* it) {
    return putContainer(it, DBUS_TYPE_ARRAY, "(iiay)", [](DBusMessageIter*) { return true; });
}

}  // namespace

// Icon theme names for each kind; the return after the switch covers a value outside the
// enumeration.
const char* iconNameFor(StatusIconState::Kind kind) {
    switch (kind) {
        case StatusIconState::Kind::InSync: return "folder-remote";
        case StatusIconState::Kind::Syncing: return "view-refresh";
        case StatusIconState::Kind::Offline: return "network-offline";
        case StatusIconState::Kind::Paused: return "media-playback-pause";
        case StatusIconState::Kind::Attention: return "dialog-warning";
    }
    return "folder-remote";
}

// Everything that lives on the bus thread: the connection, the state shown and the handlers.
class StatusIcon::Bus {
public:
    // items_ is built from the initial state so that the first GetLayout and the first comparison
    // in show() agree with state_.
    Bus(StatusIcon& owner, PrivateConnection connection, StatusIconState state)
        : owner_(owner), c_(std::move(connection)), state_(std::move(state)), items_(statusMenuItems(state_)) {}

    // Both object paths and the signal filter get `this` as their user data, so the Bus must stay
    // in place while the connection dispatches; it lives on run()'s stack for the whole loop. The
    // vtables are static because libdbus keeps pointers to them.
    bool exportObjects() {
        static const DBusObjectPathVTable itemTable{nullptr, &Bus::onItemMessage, nullptr, nullptr, nullptr, nullptr};
        static const DBusObjectPathVTable menuTable{nullptr, &Bus::onMenuMessage, nullptr, nullptr, nullptr, nullptr};
        return dbus_connection_register_object_path(c_.get(), ItemPath, &itemTable, this) &&
               dbus_connection_register_object_path(c_.get(), MenuPath, &menuTable, this) &&
               dbus_connection_add_filter(c_.get(), &Bus::onSignal, this, nullptr);
    }

    // Owns the item's name and follows the watcher's name; false (logged) when the bus refuses.
    bool claimNames() {
        // The name is made from the process id and instance "-1"; DO_NOT_QUEUE makes a name
        // already owned by someone else fail at once instead of waiting in the queue, and only
        // primary ownership is accepted.
        name_ = "org.freedesktop.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
        Message request(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "RequestName"));
        const char* name = name_.c_str();
        const dbus_uint32_t flags = DBUS_NAME_FLAG_DO_NOT_QUEUE;
        if (!request || !dbus_message_append_args(request.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_UINT32, &flags,
                                                  DBUS_TYPE_INVALID))
            return false;
        Error error;
        Message reply(dbus_connection_send_with_reply_and_block(c_.get(), request.get(), BusTimeoutMs, error.get()));
        dbus_uint32_t result = 0;
        // A null reply means time-out or a bus error, whose text is in `error`; a reply other than
        // PRIMARY_OWNER means the name is taken.
        if (!reply ||
            !dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_UINT32, &result, DBUS_TYPE_INVALID) ||
            result != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            LogStatementA(WAN) << "status icon: the session bus did not give the name " << name_ << " " << error.text()
                               << std::endl;
            return false;
        }
        // Asks the bus to deliver NameOwnerChanged for the watcher's name to this connection,
        // where onSignal sees it; without this match the item would never register with a watcher
        // that starts later.
        const std::string rule = std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop."
                                             "DBus',member='NameOwnerChanged',arg0='") + WatcherName + "'";
        Message match(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "AddMatch"));
        const char* r = rule.c_str();
        if (!match || !dbus_message_append_args(match.get(), DBUS_TYPE_STRING, &r, DBUS_TYPE_INVALID)) return false;
        Error matchError;
        Message matched(dbus_connection_send_with_reply_and_block(c_.get(), match.get(), BusTimeoutMs, matchError.get()));
        if (!matched) {
            LogStatementA(WAN) << "status icon: cannot follow the status notifier watcher: " << matchError.text()
                               << std::endl;
            return false;
        }
        return true;
    }

    // False on any failure, including a missing or late reply; no error text is kept.
    bool watcherPresent() {
        Message request(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "NameHasOwner"));
        const char* name = WatcherName;
        if (!request || !dbus_message_append_args(request.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID))
            return false;
        Message reply(dbus_connection_send_with_reply_and_block(c_.get(), request.get(), BusTimeoutMs, nullptr));
        dbus_bool_t has = FALSE;
        return reply && dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_BOOLEAN, &has, DBUS_TYPE_INVALID) && has;
    }

    // Asks the watcher to show the item; its answer arrives later (onRegistered), so a watcher
    // that reads the item's properties before it answers is served meanwhile.
    void registerWithWatcher() {
        // Sent without blocking, with a 5000 ms limit of its own; a failure to send is dropped
        // without a log line.
        Message request(dbus_message_new_method_call(WatcherName, WatcherPath, WatcherName, "RegisterStatusNotifierItem"));
        const char* name = name_.c_str();
        if (!request || !dbus_message_append_args(request.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) return;
        DBusPendingCall* pending = nullptr;
        if (!dbus_connection_send_with_reply(c_.get(), request.get(), &pending, 5000) || pending == nullptr) return;
        // The notify callback only logs the answer; once it is set, the local reference to the
        // pending call is released.
        dbus_pending_call_set_notify(pending, &Bus::onRegistered, nullptr, nullptr);
        dbus_pending_call_unref(pending);
    }

    // Runs until the owner stops or the bus goes away.
    void loop() {
        // Without a watcher the loop still runs; registration then happens when onSignal sees the
        // watcher's name get an owner.
        if (watcherPresent()) {
            registerWithWatcher();
        } else {
            LogStatementA(INF) << "status icon: no status notifier host on the session bus (the icon shows once a "
                                  "panel that shows such icons starts)" << std::endl;
        }
        while (!owner_.stop_.load()) {
            // read_write_dispatch returns false once the connection is closed; the thread then
            // ends and the icon is not offered again.
            if (!dbus_connection_read_write_dispatch(c_.get(), LoopWaitMs)) {
                LogStatementA(INF) << "status icon: the session bus went away" << std::endl;
                return;
            }
            // Set by onSignal during the dispatch above; registering here keeps the new outgoing
            // call out of the filter callback.
            if (registerAgain_) {
                registerAgain_ = false;
                registerWithWatcher();
            }
            // The wanted state is copied under mu_ and compared outside it, so the lock is never
            // held while talking to the bus.
            StatusIconState wanted;
            {
                MutexLock lock(owner_.mu_);
                wanted = owner_.wanted_;
            }
            if (!(wanted == state_)) show(std::move(wanted));
        }
    }

    const std::string& name() const { return name_; }

private:
    // Sends signals only for what changed. A kind change sends NewIcon and NewAttentionIcon, and
    // NewStatus only when the status text differs: Syncing to Paused sends none (both "Active"),
    // Paused to Attention sends "NeedsAttention". The tooltip carries the icon name, so a kind
    // change also sends NewToolTip.
    void show(StatusIconState next) {
        const StatusIconState before = std::move(state_);
        state_ = std::move(next);
        if (before.kind != state_.kind) {
            emit(ItemPath, ItemInterface, "NewIcon");
            emit(ItemPath, ItemInterface, "NewAttentionIcon");
            const char* status = statusText(state_.kind);
            if (std::string_view(status) != statusText(before.kind)) {
                Message signal(dbus_message_new_signal(ItemPath, ItemInterface, "NewStatus"));
                if (signal && dbus_message_append_args(signal.get(), DBUS_TYPE_STRING, &status, DBUS_TYPE_INVALID))
                    dbus_connection_send(c_.get(), signal.get(), nullptr);
            }
        }
        if (before.kind != state_.kind || before.tooltip != state_.tooltip) emit(ItemPath, ItemInterface, "NewToolTip");
        // Only id, label, iconName and enabled are compared; when any of them differs, or the
        // count does, the revision goes up and LayoutUpdated names the root as the changed parent.
        std::vector<StatusMenuItem> items = statusMenuItems(state_);
        bool same = items.size() == items_.size();
        for (std::size_t i = 0; same && i < items.size(); ++i)
            same = items[i].id == items_[i].id && items[i].label == items_[i].label &&
                   items[i].iconName == items_[i].iconName && items[i].enabled == items_[i].enabled;
        items_ = std::move(items);
        if (!same) {
            ++revision_;
            Message signal(dbus_message_new_signal(MenuPath, MenuInterface, "LayoutUpdated"));
            const dbus_uint32_t revision = revision_;
            const dbus_int32_t parent = MenuRootId;
            if (signal && dbus_message_append_args(signal.get(), DBUS_TYPE_UINT32, &revision, DBUS_TYPE_INT32, &parent,
                                                   DBUS_TYPE_INVALID))
                dbus_connection_send(c_.get(), signal.get(), nullptr);
        }
        // Pushes the queued signals out now instead of at the next turn of the loop.
        dbus_connection_flush(c_.get());
    }

    void emit(const char* path, const char* interface, const char* member) {
        Message signal(dbus_message_new_signal(path, interface, member));
        if (signal) dbus_connection_send(c_.get(), signal.get(), nullptr);
    }

    // Writes the named property as a variant; false for a name it does not know, which Get turns
    // into UnknownProperty and GetAll into a failed entry, so every name listed in answerItem must
    // be handled here.
    bool putItemProperty(DBusMessageIter* it, std::string_view name) {
        auto str = [&](const std::string& value) {
            return putVariant(it, "s", [&](DBusMessageIter* v) { return putString(v, value); });
        };
        if (name == "Category") return str("ApplicationStatus");
        if (name == "Id") return str("skyfold");
        if (name == "Title") return str("Skyfold");
        if (name == "Status") return str(statusText(state_.kind));
        if (name == "WindowId") return putVariant(it, "i", [](DBusMessageIter* v) { return putInt(v, 0); });
        if (name == "IconName") return str(iconNameFor(state_.kind));
        if (name == "AttentionIconName") return str(iconNameFor(StatusIconState::Kind::Attention));
        // Empty strings stand for "none" for these three names.
        if (name == "IconThemePath" || name == "OverlayIconName" || name == "AttentionMovieName") return str("");
        if (name == "IconPixmap" || name == "OverlayIconPixmap" || name == "AttentionIconPixmap")
            return putVariant(it, "a(iiay)", putNoPixmaps);
        if (name == "ItemIsMenu") return putVariant(it, "b", [](DBusMessageIter* v) { return putBool(v, true); });
        if (name == "Menu")
            return putVariant(it, "o", [](DBusMessageIter* v) { return putString(v, MenuPath, DBUS_TYPE_OBJECT_PATH); });
        if (name == "ToolTip")
            return putVariant(it, "(sa(iiay)ss)", [&](DBusMessageIter* v) {
                return putContainer(v, DBUS_TYPE_STRUCT, nullptr, [&](DBusMessageIter* s) {
                    return putString(s, iconNameFor(state_.kind)) && putNoPixmaps(s) && putString(s, "Skyfold") &&
                           putString(s, state_.tooltip);
                });
            });
        return false;
    }

    bool putMenuProperty(DBusMessageIter* it, std::string_view name) {
        // Reports dbusmenu protocol version 3.
        if (name == "Version") return putVariant(it, "u", [](DBusMessageIter* v) { return putUint(v, 3); });
        if (name == "TextDirection") return putVariant(it, "s", [](DBusMessageIter* v) { return putString(v, "ltr"); });
        if (name == "Status") return putVariant(it, "s", [](DBusMessageIter* v) { return putString(v, "normal"); });
        if (name == "IconThemePath")
            return putVariant(it, "as", [](DBusMessageIter* v) {
                return putContainer(v, DBUS_TYPE_ARRAY, "s", [](DBusMessageIter*) { return true; });
            });
        return false;
    }

    // org.freedesktop.DBus.Properties and Introspectable, for either object.
    Message answerCommon(DBusMessage* m, const char* interface, const char* introspection,
                         const std::vector<const char*>& names, bool (Bus::*put)(DBusMessageIter*, std::string_view)) {
        // Returns null when `m` is none of these calls, so the caller goes on to its own methods.
        if (dbus_message_is_method_call(m, IntrospectableInterface, "Introspect")) {
            Message reply(dbus_message_new_method_return(m));
            if (reply) dbus_message_append_args(reply.get(), DBUS_TYPE_STRING, &introspection, DBUS_TYPE_INVALID);
            return reply;
        }
        if (dbus_message_is_method_call(m, PropertiesInterface, "Get")) {
            const char* iface = nullptr;
            const char* name = nullptr;
            if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID))
                return errorReply(m, DBUS_ERROR_INVALID_ARGS, "Get takes (ss)");
            // The reply is built before the property is looked up; on failure it is dropped and an
            // error reply is returned instead.
            Message reply(dbus_message_new_method_return(m));
            DBusMessageIter it;
            dbus_message_iter_init_append(reply.get(), &it);
            if (std::string_view(iface) != interface || !(this->*put)(&it, name))
                return errorReply(m, DBUS_ERROR_UNKNOWN_PROPERTY, std::string("no property ") + name);
            return reply;
        }
        if (dbus_message_is_method_call(m, PropertiesInterface, "GetAll")) {
            const char* iface = nullptr;
            if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &iface, DBUS_TYPE_INVALID))
                return errorReply(m, DBUS_ERROR_INVALID_ARGS, "GetAll takes (s)");
            Message reply(dbus_message_new_method_return(m));
            DBusMessageIter it;
            dbus_message_iter_init_append(reply.get(), &it);
            // GetAll for an interface other than this object's yields an empty dictionary, not an
            // error.
            const bool ours = std::string_view(iface) == interface;
            putContainer(&it, DBUS_TYPE_ARRAY, "{sv}", [&](DBusMessageIter* dict) {
                if (!ours) return true;
                for (const char* name : names)
                    if (!putContainer(dict, DBUS_TYPE_DICT_ENTRY, nullptr, [&](DBusMessageIter* e) {
                            return putString(e, name) && (this->*put)(e, name);
                        }))
                        return false;
                return true;
            });
            return reply;
        }
        // Every property here is read-only, so Set is always refused.
        if (dbus_message_is_method_call(m, PropertiesInterface, "Set"))
            return errorReply(m, DBUS_ERROR_PROPERTY_READ_ONLY, "the properties are read-only");
        return nullptr;
    }

    Message answerItem(DBusMessage* m) {
        // The names GetAll reports, in that order; each must be one putItemProperty handles.
        static const std::vector<const char*> names = {
            "Category",          "Id",         "Title",           "Status",     "WindowId",
            "IconName",          "IconThemePath", "IconPixmap",   "OverlayIconName", "OverlayIconPixmap",
            "AttentionIconName", "AttentionIconPixmap", "AttentionMovieName", "ToolTip", "ItemIsMenu", "Menu"};
        if (Message common = answerCommon(m, ItemInterface, ItemIntrospection, names, &Bus::putItemProperty))
            return common;
        // Activate (a primary click on the icon) opens the folder when that action is set and gets
        // an empty reply.
        if (dbus_message_is_method_call(m, ItemInterface, "Activate")) {
            if (owner_.actions_.openFolder) owner_.actions_.openFolder();
            return Message(dbus_message_new_method_return(m));
        }
        // These calls are acknowledged with an empty reply and do nothing.
        for (const char* method : {"SecondaryActivate", "ContextMenu", "Scroll", "ProvideXdgActivationToken"})
            if (dbus_message_is_method_call(m, ItemInterface, method)) return Message(dbus_message_new_method_return(m));
        return nullptr;
    }

    // Maps a clicked menu id to its action; an id with no matching action, or an unset callback,
    // does nothing.
    void clicked(int id) {
        const StatusIconActions& a = owner_.actions_;
        if (id == MenuOpenFolderId && a.openFolder) a.openFolder();
        if (id == MenuPauseId && a.togglePause) a.togglePause();
        if (id == MenuQuitId && a.quit) a.quit();
    }

    Message answerMenu(DBusMessage* m) {
        static const std::vector<const char*> names = {"Version", "TextDirection", "Status", "IconThemePath"};
        if (Message common = answerCommon(m, MenuInterface, MenuIntrospection, names, &Bus::putMenuProperty))
            return common;
        DBusMessageIter args;
        const bool hasArgs = dbus_message_iter_init(m, &args);
        // Reads the next int32 argument and advances; false when there are no arguments or the
        // next one is of another type.
        auto intArg = [&](dbus_int32_t& out) {
            if (!hasArgs || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_INT32) return false;
            dbus_message_iter_get_basic(&args, &out);
            dbus_message_iter_next(&args);
            return true;
        };
        if (dbus_message_is_method_call(m, MenuInterface, "GetLayout")) {
            dbus_int32_t parent = 0, depth = -1;
            if (!intArg(parent) || !intArg(depth)) return errorReply(m, DBUS_ERROR_INVALID_ARGS, "GetLayout takes (iias)");
            const std::vector<std::string> props = readStrings(&args);
            Message reply(dbus_message_new_method_return(m));
            DBusMessageIter it;
            dbus_message_iter_init_append(reply.get(), &it);
            // Any failure to write the revision or the layout is answered as an unknown parent id.
            if (!putUint(&it, revision_) || !putMenuLayout(&it, items_, parent, depth, props))
                return errorReply(m, DBUS_ERROR_INVALID_ARGS, "no menu item " + std::to_string(parent));
            return reply;
        }
        if (dbus_message_is_method_call(m, MenuInterface, "GetGroupProperties")) {
            // The ids are read first, then the iterator is moved on to the property names.
            std::vector<dbus_int32_t> ids = hasArgs ? readInts(&args) : std::vector<dbus_int32_t>{};
            if (hasArgs) dbus_message_iter_next(&args);
            const std::vector<std::string> props = hasArgs ? readStrings(&args) : std::vector<std::string>{};
            // An empty id list asks for the root and every item.
            if (ids.empty()) {
                ids.push_back(MenuRootId);
                for (const StatusMenuItem& item : items_) ids.push_back(item.id);
            }
            Message reply(dbus_message_new_method_return(m));
            DBusMessageIter it;
            dbus_message_iter_init_append(reply.get(), &it);
            putContainer(&it, DBUS_TYPE_ARRAY, "(ia{sv})", [&](DBusMessageIter* list) {
                for (dbus_int32_t id : ids) {
                    // Ids that are not in the menu are skipped without an error.
                    if (!menuHasItem(items_, id)) continue;
                    if (!putContainer(list, DBUS_TYPE_STRUCT, nullptr, [&](DBusMessageIter* s) {
                            return putInt(s, id) && putMenuItemProperties(s, items_, id, props);
                        }))
                        return false;
                }
                return true;
            });
            return reply;
        }
        if (dbus_message_is_method_call(m, MenuInterface, "GetProperty")) {
            dbus_int32_t id = 0;
            const char* name = nullptr;
            if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_INT32, &id, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID))
                return errorReply(m, DBUS_ERROR_INVALID_ARGS, "GetProperty takes (is)");
            // The value alone, as a variant: take it out of the one-entry dictionary.
            Message scratch(dbus_message_new_method_return(m));
            DBusMessageIter it;
            dbus_message_iter_init_append(scratch.get(), &it);
            if (!putMenuItemProperties(&it, items_, id, {name}))
                return errorReply(m, DBUS_ERROR_INVALID_ARGS, "no menu item " + std::to_string(id));
            DBusMessageIter read, dict, entry;
            dbus_message_iter_init(scratch.get(), &read);
            dbus_message_iter_recurse(&read, &dict);
            // An empty dictionary means the item exists but has no such property.
            if (dbus_message_iter_get_arg_type(&dict) != DBUS_TYPE_DICT_ENTRY)
                return errorReply(m, DBUS_ERROR_INVALID_ARGS, std::string("no property ") + name);
            dbus_message_iter_recurse(&dict, &entry);
            dbus_message_iter_next(&entry);
            Message reply(dbus_message_new_method_return(m));
            DBusMessageIter out;
            dbus_message_iter_init_append(reply.get(), &out);
            DBusMessageIter value;
            dbus_message_iter_recurse(&entry, &value);
            char* signature = dbus_message_iter_get_signature(&value);
            // A string value is copied as a string; any other value is read and written as a
            // boolean.
            putVariant(&out, signature, [&](DBusMessageIter* v) {
                if (dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_STRING) {
                    const char* s = nullptr;
                    dbus_message_iter_get_basic(&value, &s);
                    return putString(v, s);
                }
                dbus_bool_t b = FALSE;
                dbus_message_iter_get_basic(&value, &b);
                return putBool(v, b);
            });
            dbus_free(signature);
            return reply;
        }
        // Parses only the id and event name of (isvu); the data and timestamp are not read.
        if (dbus_message_is_method_call(m, MenuInterface, "Event")) {
            dbus_int32_t id = 0;
            const char* event = nullptr;
            if (!intArg(id) || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_STRING)
                return errorReply(m, DBUS_ERROR_INVALID_ARGS, "Event takes (isvu)");
            dbus_message_iter_get_basic(&args, &event);
            if (!menuHasItem(items_, id)) return errorReply(m, DBUS_ERROR_INVALID_ARGS, "no menu item " + std::to_string(id));
            // Returning null after this send tells onMenuMessage that the call has been answered,
            // so no error reply follows.
            Message reply(dbus_message_new_method_return(m));
            // Answered first: the host is not held while the action runs.
            dbus_connection_send(c_.get(), reply.get(), nullptr);
            // Only "clicked" runs an action; other events are acknowledged and ignored.
            if (std::string_view(event) == "clicked") clicked(id);
            return nullptr;
        }
        // Each (id, event) struct is read; a missing int or string leaves id 0 or an empty event
        // name.
        if (dbus_message_is_method_call(m, MenuInterface, "EventGroup")) {
            std::vector<int> clicks;
            std::vector<dbus_int32_t> unknown;
            if (hasArgs && dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_ARRAY) {
                DBusMessageIter events;
                dbus_message_iter_recurse(&args, &events);
                while (dbus_message_iter_get_arg_type(&events) == DBUS_TYPE_STRUCT) {
                    DBusMessageIter e;
                    dbus_message_iter_recurse(&events, &e);
                    dbus_int32_t id = 0;
                    const char* event = "";
                    if (dbus_message_iter_get_arg_type(&e) == DBUS_TYPE_INT32) dbus_message_iter_get_basic(&e, &id);
                    dbus_message_iter_next(&e);
                    if (dbus_message_iter_get_arg_type(&e) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(&e, &event);
                    // Unknown ids go into the idErrors reply; clicks on known items run after the
                    // reply has been sent, in the order received.
                    if (!menuHasItem(items_, id)) unknown.push_back(id);
                    else if (std::string_view(event) == "clicked") clicks.push_back(id);
                    dbus_message_iter_next(&events);
                }
            }
            Message reply(dbus_message_new_method_return(m));
            DBusMessageIter it;
            dbus_message_iter_init_append(reply.get(), &it);
            putContainer(&it, DBUS_TYPE_ARRAY, "i", [&](DBusMessageIter* a) {
                for (dbus_int32_t id : unknown)
                    if (!putInt(a, id)) return false;
                return true;
            });
            dbus_connection_send(c_.get(), reply.get(), nullptr);
            for (int id : clicks) clicked(id);
            return nullptr;
        }
        if (dbus_message_is_method_call(m, MenuInterface, "AboutToShow")) {
            dbus_int32_t id = 0;
            if (!intArg(id)) return errorReply(m, DBUS_ERROR_INVALID_ARGS, "AboutToShow takes (i)");
            // Opening the root menu calls menuOpened; needUpdate is always false because layout
            // changes are announced by LayoutUpdated.
            if (id == MenuRootId && owner_.actions_.menuOpened) owner_.actions_.menuOpened();
            Message reply(dbus_message_new_method_return(m));
            DBusMessageIter it;
            dbus_message_iter_init_append(reply.get(), &it);
            putBool(&it, false);
            return reply;
        }
        if (dbus_message_is_method_call(m, MenuInterface, "AboutToShowGroup")) {
            const std::vector<dbus_int32_t> ids = hasArgs ? readInts(&args) : std::vector<dbus_int32_t>{};
            bool root = false;
            for (dbus_int32_t id : ids) root = root || id == MenuRootId;
            if (root && owner_.actions_.menuOpened) owner_.actions_.menuOpened();
            Message reply(dbus_message_new_method_return(m));
            DBusMessageIter it;
            dbus_message_iter_init_append(reply.get(), &it);
            // The first array (updatesNeeded) is always empty; the second (idErrors) lists the ids
            // not in the menu.
            auto none = [](DBusMessageIter*) { return true; };
            putContainer(&it, DBUS_TYPE_ARRAY, "i", none);
            putContainer(&it, DBUS_TYPE_ARRAY, "i", [&](DBusMessageIter* a) {
                for (dbus_int32_t id : ids)
                    if (!menuHasItem(items_, id) && !putInt(a, id)) return false;
                return true;
            });
            return reply;
        }
        return nullptr;
    }

    // Always reports the message handled, also when `reply` is null because it was answered
    // already, so libdbus sends no reply of its own.
    static DBusHandlerResult answer(DBusConnection* c, Message reply) {
        if (reply) dbus_connection_send(c, reply.get(), nullptr);
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    static DBusHandlerResult onItemMessage(DBusConnection* c, DBusMessage* m, void* self) {
        // Anything but a method call is left to other handlers.
        if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        Message reply = static_cast<Bus*>(self)->answerItem(m);
        // A null answer means an unknown method and gets UnknownMethod; Activate always yields a
        // reply, so its exception here never applies in practice.
        if (!reply && !dbus_message_is_method_call(m, ItemInterface, "Activate"))
            reply = errorReply(m, DBUS_ERROR_UNKNOWN_METHOD, std::string("no method ") + dbus_message_get_member(m));
        return answer(c, std::move(reply));
    }

    static DBusHandlerResult onMenuMessage(DBusConnection* c, DBusMessage* m, void* self) {
        if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        Message reply = static_cast<Bus*>(self)->answerMenu(m);
        // Event and EventGroup send their own replies before running actions and return null, so
        // no error reply is added for them.
        const bool answeredAlready = dbus_message_is_method_call(m, MenuInterface, "Event") ||
                                     dbus_message_is_method_call(m, MenuInterface, "EventGroup");
        if (!reply && !answeredAlready)
            reply = errorReply(m, DBUS_ERROR_UNKNOWN_METHOD, std::string("no method ") + dbus_message_get_member(m));
        return answer(c, std::move(reply));
    }

    // Filter for NameOwnerChanged: when the watcher's name gets a new owner (a non-empty new
    // owner), the loop registers again; an empty new owner, the watcher leaving, is ignored.
    static DBusHandlerResult onSignal(DBusConnection*, DBusMessage* m, void* self) {
        if (!dbus_message_is_signal(m, "org.freedesktop.DBus", "NameOwnerChanged"))
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        const char* name = nullptr;
        const char* before = nullptr;
        const char* after = nullptr;
        if (dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &before, DBUS_TYPE_STRING,
                                  &after, DBUS_TYPE_INVALID) &&
            std::string_view(name) == WatcherName && after[0] != '\0')
            static_cast<Bus*>(self)->registerAgain_ = true;
        // The signal is passed on to other handlers in every case.
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }

    // Runs during a dispatch once the watcher answers or the call times out; it only logs, with
    // the error name and text on failure.
    static void onRegistered(DBusPendingCall* pending, void*) {
        Message reply(dbus_pending_call_steal_reply(pending));
        if (!reply) return;
        if (dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_ERROR) {
            const char* text = "";
            dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
            LogStatementA(WAN) << "status icon: the status notifier watcher did not take the item: "
                               << dbus_message_get_error_name(reply.get()) << " " << text << std::endl;
        } else {
            LogStatementA(INF) << "status icon: registered with the status notifier watcher" << std::endl;
        }
    }

    StatusIcon& owner_;
    PrivateConnection c_;
    StatusIconState state_;
    std::vector<StatusMenuItem> items_;
    // Revision of the menu layout, starting at 1 and raised by show() on each change; GetLayout
    // and LayoutUpdated both report it.
    dbus_uint32_t revision_ = 1;
    std::string name_;
    // Set in onSignal and cleared in loop(), both on the bus thread, so it needs no lock.
    bool registerAgain_ = false;
};

// The thread starts at the end of the constructor, after actions_, address_ and wanted_ are set,
// since run() reads them at once.
StatusIcon::StatusIcon(StatusIconActions actions, StatusIconState initial, std::string busAddress)
    : actions_(std::move(actions)), address_(std::move(busAddress)), wanted_(std::move(initial)) {
    thread_ = std::thread([this] { run(); });
}

// The loop sees stop_ within about LoopWaitMs, or after a blocking call's time-out; when run()
// ended early, join returns at once.
StatusIcon::~StatusIcon() {
    stop_.store(true);
    thread_.join();
}

// Only stores the state; the bus thread sends the changes on its next turn, and states stored in
// between are never shown.
void StatusIcon::update(StatusIconState state) {
    MutexLock lock(mu_);
    wanted_ = std::move(state);
}

// Empty until the bus thread has claimed its name, and stays empty when that fails.
std::string StatusIcon::busName() const {
    MutexLock lock(mu_);
    return busName_;
}

void StatusIcon::run() {
    static std::once_flag threadsReady;
    // libdbus is told once per process to lock for threads, before this thread's first libdbus
    // call.
    std::call_once(threadsReady, [] { dbus_threads_init_default(); });
    // An empty busAddress means the session bus named in the environment.
    std::string address = address_;
    if (address.empty())
        if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS")) address = env;
    if (address.empty()) {
        LogStatementA(INF) << "status icon: no session bus (DBUS_SESSION_BUS_ADDRESS is not set)" << std::endl;
        return;
    }
    Error error;
    PrivateConnection c(dbus_connection_open_private(address.c_str(), error.get()));
    if (!c) {
        LogStatementA(INF) << "status icon: cannot reach the session bus: " << error.text() << std::endl;
        return;
    }
    // A lost connection then ends only the loop, not the process.
    dbus_connection_set_exit_on_disconnect(c.get(), FALSE);
    // Hello by hand: dbus_bus_register's wait has no limit of our choosing.
    Message hello(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                               "Hello"));
    Error helloError;
    Message welcome(hello ? dbus_connection_send_with_reply_and_block(c.get(), hello.get(), BusTimeoutMs, helloError.get())
                          : nullptr);
    const char* unique = nullptr;
    // The unique name from the Hello reply is recorded on the connection, which libdbus needs
    // since it did not register the connection itself.
    if (!welcome || !dbus_message_get_args(welcome.get(), nullptr, DBUS_TYPE_STRING, &unique, DBUS_TYPE_INVALID) ||
        !dbus_bus_set_unique_name(c.get(), unique)) {
        LogStatementA(INF) << "status icon: the session bus did not answer: " << helloError.text() << std::endl;
        return;
    }
    StatusIconState initial;
    {
        MutexLock lock(mu_);
        initial = wanted_;
    }
    Bus bus(*this, std::move(c), std::move(initial));
    // A failure here ends the thread with busName_ still empty.
    if (!bus.exportObjects() || !bus.claimNames()) return;
    {
        MutexLock lock(mu_);
        busName_ = bus.name();
    }
    // Runs until the destructor sets stop_ or the bus goes away.
    bus.loop();
}

}  // namespace skyfold
