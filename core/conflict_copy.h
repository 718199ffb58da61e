// Names of conflict copies: when local content and a newer cloud version of the same item
// meet, the local content is kept beside the original as
// "<name without extension> (冲突副本 YYYY-MM-DD HHMMSS)<extension>" (local time) and uploaded
// as a new item, and the original name shows the cloud's version. Reentrant, never throws
// except std::bad_alloc.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace skyfold {

// The copy's name for `name` (one path component) at `when` (local time). The extension is
// taken by the usual rules (from the last ".", not a leading one).
std::wstring conflictCopyName(std::wstring_view name, std::time_t when);

// The first name of the form above that `taken` says is free: the plain form, else with
// " 2", " 3", ... before the closing parenthesis.
std::wstring freeConflictCopyName(std::wstring_view name, std::time_t when,
                                  const std::function<bool(const std::wstring&)>& taken);

// Items of one cloud folder that share a name. The one made first (by its creation time in
// the cloud, then by the lower cloud id) keeps the name; each other one is shown as
// "<name without extension> (冲突副本 YYYY-MM-DD HHMMSS)<extension>" with its own creation
// time in UTC (" 2", " 3", ... when a listed or earlier chosen name has that form already). The
// names depend on the listing alone, so every device that lists the folder shows the same.
struct ListedName {
    std::string name;  // UTF-8
    std::string cloudId;
    std::int64_t createdMs = -1;  // milliseconds since the epoch; -1: not known (sorts last)
};
// The name each item is shown under, in the order given (the listed name for most).
std::vector<std::string> namesApart(const std::vector<ListedName>& items);

// The notification that names the copy.
std::wstring conflictCopyNotice(const std::wstring& copyPath);

}  // namespace skyfold
