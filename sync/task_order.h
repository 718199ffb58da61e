// Which queued tasks may run side by side. The queue runs several tasks at once, but a task
// never starts while an earlier task it must follow is waiting or running: tasks of the same
// item, or of an item and one inside it (a folder's add before the adds of its children, a
// folder's rename before the changes of what it holds), keep their order. Tasks of unrelated
// items pass each other: a delete or a rename names its item by its cloud id or reads it from
// its current path when it runs, so one that is held up holds nothing else.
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
