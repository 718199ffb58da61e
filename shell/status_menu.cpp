/*
 * Builds the dbusmenu items for a status icon state and writes them onto a D-Bus message iterator,
 * either as the layout tree or as one item's property dictionary. statusMenuItems makes a flat
 * list in display order with fixed ids, and numbers the status lines from StatusLineIds.
 * putMenuLayout and putMenuItemProperties look items up by id, then hand them to putNode and
 * putProperties, which write only the requested property names. Every writer returns false as soon
 * as one append fails, so a caller can drop a partly written message.
 */
#include "shell/status_menu.h"

#include <algorithm>

#include "shell/dbus_wire.h"

namespace skyfold {
namespace {

using namespace dbuswire;

// An empty list selects every property; otherwise only exact name matches pass.
bool wanted(const std::vector<std::string>& names, const char* name) {
    return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// Linear search returning the first match or null; no item in the list carries MenuRootId, so
// callers handle the root before calling this.
const StatusMenuItem* find(const std::vector<StatusMenuItem>& items, int id) {
    for (const StatusMenuItem& item : items)
        if (item.id == id) return &item;
    return nullptr;
}

// A null item stands for the root. The root gets only children-display, separators only type, and
// other items label, enabled, visible and icon-name.
bool putProperties(DBusMessageIter* it, const StatusMenuItem* item, const std::vector<std::string>& names) {
    return putContainer(it, DBUS_TYPE_ARRAY, "{sv}", [&](DBusMessageIter* dict) {
        bool ok = true;
        if (item == nullptr) {  // the root
            if (wanted(names, "children-display"))
                ok = putEntry(dict, "children-display", "s", [](DBusMessageIter* v) { return putString(v, "submenu"); });
            return ok;
        }
        if (item->separator) {
            if (wanted(names, "type"))
                ok = putEntry(dict, "type", "s", [](DBusMessageIter* v) { return putString(v, "separator"); });
            return ok;
        }
        if (ok && wanted(names, "label"))
            ok = putEntry(dict, "label", "s", [&](DBusMessageIter* v) { return putString(v, item->label); });
        if (ok && wanted(names, "enabled"))
            ok = putEntry(dict, "enabled", "b", [&](DBusMessageIter* v) { return putBool(v, item->enabled); });
        if (ok && wanted(names, "visible"))
            ok = putEntry(dict, "visible", "b", [](DBusMessageIter* v) { return putBool(v, true); });
        // icon-name is left out when empty even if it was asked for, so status lines carry no
        // icon.
        if (ok && !item->iconName.empty() && wanted(names, "icon-name"))
            ok = putEntry(dict, "icon-name", "s", [&](DBusMessageIter* v) { return putString(v, item->iconName); });
        return ok;
    });
}

// One (ia{sv}av) node.
bool putNode(DBusMessageIter* it, const std::vector<StatusMenuItem>& items, const StatusMenuItem* item, bool children,
             const std::vector<std::string>& names) {
    return putContainer(it, DBUS_TYPE_STRUCT, nullptr, [&](DBusMessageIter* node) {
        // The root is written with id 0, since it has no StatusMenuItem of its own.
        if (!putInt(node, item == nullptr ? MenuRootId : item->id) || !putProperties(node, item, names)) return false;
        return putContainer(node, DBUS_TYPE_ARRAY, "v", [&](DBusMessageIter* list) {
            // The av array is always written, empty when children are not wanted, because the
            // struct signature requires it; children pass false, so the tree is only two levels
            // deep.
            if (!children) return true;
            for (const StatusMenuItem& child : items)
                if (!putVariant(list, "(ia{sv}av)",
                                [&](DBusMessageIter* v) { return putNode(v, items, &child, false, names); }))
                    return false;
            return true;
        });
    });
}

}  // namespace

std::vector<StatusMenuItem> statusMenuItems(const StatusIconState& state) {
    std::vector<StatusMenuItem> items;
    // Example: statusLines {"a","b"} while not paused yields ids 1, 4, 100, 101, 5, 2, 3.
    items.push_back({MenuOpenFolderId, "Open the drive folder", true, false, "folder-open"});
    items.push_back({MenuFirstSeparatorId, "", true, true, ""});
    int id = StatusLineIds;
    // Status lines are disabled so they cannot be clicked; numbering from 100 keeps them apart
    // from the fixed ids.
    for (const std::string& line : state.statusLines) items.push_back({id++, line, false, false, ""});
    items.push_back({MenuSecondSeparatorId, "", true, true, ""});
    if (state.paused)
        items.push_back({MenuPauseId, "Resume sync", true, false, "media-playback-start"});
    else
        items.push_back({MenuPauseId, "Pause sync", true, false, "media-playback-pause"});
    items.push_back({MenuQuitId, "Quit Skyfold", true, false, "application-exit"});
    return items;
}

bool menuHasItem(const std::vector<StatusMenuItem>& items, int id) {
    return id == MenuRootId || find(items, id) != nullptr;
}

bool putMenuLayout(DBusMessageIter* it, const std::vector<StatusMenuItem>& items, int parentId, int depth,
                   const std::vector<std::string>& names) {
    // Depth 0 writes the bare root; any other depth, negative included, writes the root with all
    // items. A non-root id gets its node with no children.
    if (parentId == MenuRootId) return putNode(it, items, nullptr, depth != 0, names);
    const StatusMenuItem* item = find(items, parentId);
    return item != nullptr && putNode(it, items, item, false, names);
}

bool putMenuItemProperties(DBusMessageIter* dict, const std::vector<StatusMenuItem>& items, int id,
                           const std::vector<std::string>& names) {
    // An unknown id fails before anything is written into the dictionary.
    if (!menuHasItem(items, id)) return false;
    return putProperties(dict, id == MenuRootId ? nullptr : find(items, id), names);
}

}  // namespace skyfold
