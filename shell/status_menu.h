// The status icon's menu as com.canonical.dbusmenu describes it: the items for a state, and
// the writers of the layout and the item properties that the menu's methods answer with.
// Pure functions of the state; no thread rules of their own.
#pragma once

#include <string>
#include <vector>

#include <dbus/dbus.h>

#include "shell/status_icon.h"

namespace skyfold {

struct StatusMenuItem {
    int id = 0;
    std::string label;
    bool enabled = true;
    bool separator = false;
    std::string iconName;
};

// Open the folder, a separator, the status lines (not clickable), a separator, pause or
// resume, quit.
std::vector<StatusMenuItem> statusMenuItems(const StatusIconState& state);

// Writes the (ia{sv}av) layout of `parentId` (MenuRootId: the root and, unless `depth` is 0,
// its items) with the properties named in `names` (all when empty). False for an unknown id.
bool putMenuLayout(DBusMessageIter* it, const std::vector<StatusMenuItem>& items, int parentId, int depth,
                   const std::vector<std::string>& names);
// Writes the a{sv} properties of one item (MenuRootId included); false for an unknown id.
bool putMenuItemProperties(DBusMessageIter* dict, const std::vector<StatusMenuItem>& items, int id,
                           const std::vector<std::string>& names);
bool menuHasItem(const std::vector<StatusMenuItem>& items, int id);

}  // namespace skyfold
