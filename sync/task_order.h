// Which queued tasks may run side by side. The queue runs several tasks at once, but a task
// never starts while an earlier task it must follow is waiting or running:
//  - tasks of the same item, or of an item and one inside it (a folder's add before the adds
//    of its children), keep their order;
//  - a task other than an add (a delete, a rename, anything else) follows everything queued
//    before it, and everything queued after it follows it: its item may have been known under
//    another path, so nothing is let past it.
// Pure functions; no locks, no state.
#pragma once

#include <cstdint>
#include <string_view>

namespace skyfold {

// True when `a` and `b` name the same item or one lies inside the other ("/r/a" and "/r/a/b",
// not "/r/a" and "/r/ab").
bool pathsRelated(std::wstring_view a, std::wstring_view b);

// True when a task of kind `laterKind` at `laterPath` must wait for a task of kind
// `earlierKind` at `earlierPath` that was queued before it.
bool mustFollow(std::uint8_t earlierKind, std::wstring_view earlierPath, std::uint8_t laterKind,
                std::wstring_view laterPath);

}  // namespace skyfold
