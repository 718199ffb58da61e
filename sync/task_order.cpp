/*
 * Orders tasks by path alone: two tasks keep their queue order exactly when their paths are equal
 * or nested; kinds are ignored.
 */
#include "sync/task_order.h"

#include "core/sync_task.h"

namespace skyfold {

bool pathsRelated(std::wstring_view a, std::wstring_view b) {
    if (a.size() > b.size()) std::swap(a, b);
    if (b.substr(0, a.size()) != a) return false;
    // "/r/a" and "/r/ab" share a prefix, but the next unit is 'b', not '/', so they are unrelated;
    // a prefix ending in '/' relates to everything below it.
    return b.size() == a.size() || b[a.size()] == L'/' || (!a.empty() && a.back() == L'/');
}

bool mustFollow(std::uint8_t /*earlierKind*/, std::wstring_view earlierPath, std::uint8_t /*laterKind*/,
                std::wstring_view laterPath) {
    return pathsRelated(earlierPath, laterPath);
}

}  // namespace skyfold
