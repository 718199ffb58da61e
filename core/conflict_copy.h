// Names of conflict copies: when local content and a newer cloud version of the same item
// meet, the local content is kept beside the original as
// "<name without extension> (冲突副本 YYYY-MM-DD HHMMSS)<extension>" (local time) and uploaded
// as a new item, and the original name shows the cloud's version. Reentrant, never throws
// except std::bad_alloc.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace skyfold {

// The copy's name for `name` (one path component) at `when` (local time). The extension is
// taken by the usual rules (from the last ".", not a leading one).
std::wstring conflictCopyName(std::wstring_view name, std::time_t when);

// The first name of the form above that `taken` says is free: the plain form, else with
// " 2", " 3", ... before the closing parenthesis.
std::wstring freeConflictCopyName(std::wstring_view name, std::time_t when,
                                  const std::function<bool(const std::wstring&)>& taken);

// The notification that names the copy.
std::wstring conflictCopyNotice(const std::wstring& copyPath);

}  // namespace skyfold
