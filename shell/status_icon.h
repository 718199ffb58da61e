// The drive's status icon: a StatusNotifierItem (org.kde.StatusNotifierItem at
// /StatusNotifierItem) with a com.canonical.dbusmenu menu (at /MenuBar) on the session bus.
//
// The item owns the name "org.freedesktop.StatusNotifierItem-<pid>-1" and registers it with
// org.kde.StatusNotifierWatcher when a watcher is there, and again whenever a watcher takes
// that name (a panel restarted). Without a session bus, or with no watcher yet, it logs one
// line and waits quietly. Its look follows the state it is given (update): the icon (from the
// freedesktop icon theme, iconNameFor), the status (NeedsAttention for Attention, else
// Active), the tooltip and the menu: "Open the drive folder", the status lines, pause or
// resume, quit. Changed properties are announced with the item's New* signals and the
// menu's LayoutUpdated.
//
// Threads: the item has a thread of its own for the bus (started by the constructor, ended
// and joined by the destructor, which also leaves the bus). update() may be called from any
// thread; the actions run on the bus thread and must return soon. Never throws once built.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread_annotations.h"

namespace skyfold {

struct StatusIconState {
    enum class Kind { InSync, Syncing, Offline, Paused, Attention };
    Kind kind = Kind::InSync;
    std::string tooltip;                   // the tooltip's text below its title "Skyfold"
    std::vector<std::string> statusLines;  // shown in the menu, not clickable
    bool paused = false;                   // the menu offers "Resume sync" instead of "Pause sync"
    bool operator==(const StatusIconState&) const = default;
};

// "folder-remote", "view-refresh", "network-offline", "media-playback-pause", "dialog-warning".
const char* iconNameFor(StatusIconState::Kind kind);

struct StatusIconActions {
    std::function<void()> openFolder;   // the menu's first item, or a click on the icon
    std::function<void()> togglePause;  // the pause / resume item
    std::function<void()> quit;         // "Quit Skyfold"
    std::function<void()> menuOpened;   // the host is about to show the menu
};

// The menu's item ids (stable; status lines are StatusLineIds onwards).
enum StatusMenuId : int {
    MenuRootId = 0,
    MenuOpenFolderId = 1,
    MenuPauseId = 2,
    MenuQuitId = 3,
    MenuFirstSeparatorId = 4,
    MenuSecondSeparatorId = 5,
    StatusLineIds = 100,
};

class StatusIcon {
public:
    // `busAddress` empty: DBUS_SESSION_BUS_ADDRESS.
    explicit StatusIcon(StatusIconActions actions, StatusIconState initial = {}, std::string busAddress = {});
    ~StatusIcon();
    StatusIcon(const StatusIcon&) = delete;
    StatusIcon& operator=(const StatusIcon&) = delete;

    void update(StatusIconState state) EXCLUDES(mu_);
    // The bus name the item registers ("" until it owns one).
    std::string busName() const EXCLUDES(mu_);

private:
    class Bus;
    void run();

    const StatusIconActions actions_;
    const std::string address_;
    mutable Mutex mu_;
    StatusIconState wanted_ GUARDED_BY(mu_);
    std::string busName_ GUARDED_BY(mu_);
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace skyfold
