// Small pieces for speaking D-Bus with libdbus: owning handles and the writers of the values
// the status icon and its menu send (strings checked to be UTF-8, variants, dictionaries).
// Header-only; each function works on the message iterator it is given and returns false
// when libdbus ran out of memory. No thread rules of their own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <dbus/dbus.h>

namespace skyfold::dbuswire {

struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

struct PrivateConnectionClose {
    void operator()(DBusConnection* c) const {
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
};
using PrivateConnection = std::unique_ptr<DBusConnection, PrivateConnectionClose>;

class Error {
public:
    Error() { dbus_error_init(&error_); }
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    ~Error() { dbus_error_free(&error_); }
    DBusError* get() { return &error_; }
    bool set() const { return dbus_error_is_set(&error_); }
    std::string text() const { return set() && error_.message != nullptr ? error_.message : ""; }

private:
    DBusError error_;
};

// libdbus ends the process on a string that is not UTF-8: such bytes become "?".
inline std::string validUtf8(const std::string& text) {
    if (dbus_validate_utf8(text.c_str(), nullptr) && text.find('\0') == std::string::npos) return text;
    std::string out;
    for (unsigned char c : text) out += (c < 0x80 && c != 0) ? static_cast<char>(c) : '?';
    return out;
}

inline bool putString(DBusMessageIter* it, const std::string& text, int type = DBUS_TYPE_STRING) {
    const std::string valid = validUtf8(text);
    const char* p = valid.c_str();
    return dbus_message_iter_append_basic(it, type, &p);
}
inline bool putBool(DBusMessageIter* it, bool value) {
    const dbus_bool_t b = value ? TRUE : FALSE;
    return dbus_message_iter_append_basic(it, DBUS_TYPE_BOOLEAN, &b);
}
inline bool putInt(DBusMessageIter* it, dbus_int32_t value) {
    return dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &value);
}
inline bool putUint(DBusMessageIter* it, dbus_uint32_t value) {
    return dbus_message_iter_append_basic(it, DBUS_TYPE_UINT32, &value);
}

// A container of `type` (with the contained signature, null for structs and dict entries)
// whose content `fill` writes.
inline bool putContainer(DBusMessageIter* it, int type, const char* signature,
                         const std::function<bool(DBusMessageIter*)>& fill) {
    DBusMessageIter inner;
    if (!dbus_message_iter_open_container(it, type, signature, &inner)) return false;
    if (!fill(&inner)) {
        dbus_message_iter_abandon_container(it, &inner);
        return false;
    }
    return dbus_message_iter_close_container(it, &inner);
}
inline bool putVariant(DBusMessageIter* it, const char* signature, const std::function<bool(DBusMessageIter*)>& fill) {
    return putContainer(it, DBUS_TYPE_VARIANT, signature, fill);
}
// One "{sv}" entry of a dictionary.
inline bool putEntry(DBusMessageIter* dict, const std::string& key, const char* signature,
                     const std::function<bool(DBusMessageIter*)>& fill) {
    return putContainer(dict, DBUS_TYPE_DICT_ENTRY, nullptr, [&](DBusMessageIter* e) {
        return putString(e, key) && putVariant(e, signature, fill);
    });
}

inline Message errorReply(DBusMessage* call, const char* name, const std::string& text) {
    return Message(dbus_message_new_error(call, name, validUtf8(text).c_str()));
}

}  // namespace skyfold::dbuswire
