// A status notifier watcher for tests, and a client that looks at a status icon as a panel
// does: both on a bus given by address (a PrivateSessionBus).
//
// TestWatcher owns org.kde.StatusNotifierWatcher on a connection of its own, served by its
// own thread, and records each RegisterStatusNotifierItem (the service named). Destroying it
// leaves the bus, so the name is gone; a new one takes it again.
//
// IconViewer makes blocking calls (2 s time-out) from the calling thread on a connection of
// its own: the item's properties, the menu's layout (checking its signature), menu events.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <dbus/dbus.h>

namespace skyfold::test {

class TestWatcher {
public:
    explicit TestWatcher(const std::string& address);
    ~TestWatcher();
    TestWatcher(const TestWatcher&) = delete;
    TestWatcher& operator=(const TestWatcher&) = delete;

    bool ready() const { return ready_; }
    std::vector<std::string> registered() const;

private:
    void serve();
    static DBusHandlerResult onMessage(DBusConnection* c, DBusMessage* m, void* self);

    DBusConnection* c_ = nullptr;
    bool ready_ = false;
    mutable std::mutex mu_;
    std::vector<std::string> registered_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct MenuEntry {
    int id = 0;
    std::string label;
    bool enabled = true;
    bool separator = false;
};

class IconViewer {
public:
    explicit IconViewer(const std::string& address);
    ~IconViewer();
    IconViewer(const IconViewer&) = delete;
    IconViewer& operator=(const IconViewer&) = delete;

    bool ready() const { return c_ != nullptr; }
    // A string property of org.kde.StatusNotifierItem at /StatusNotifierItem; nullopt when the
    // call fails or the value is not a string (or object path).
    std::optional<std::string> itemText(const std::string& service, const std::string& name);
    // The ToolTip property's title and text.
    std::optional<std::pair<std::string, std::string>> toolTip(const std::string& service);
    // The root's children of the menu at the item's Menu path, and the layout's revision;
    // empty when the call fails or the reply has another signature than u(ia{sv}av).
    std::vector<MenuEntry> menu(const std::string& service, unsigned* revision = nullptr);
    bool click(const std::string& service, int id);
    bool aboutToShow(const std::string& service, int id);

private:
    DBusMessage* call(DBusMessage* request);
    DBusConnection* c_ = nullptr;
};

}  // namespace skyfold::test
