/*
 * Builds names for conflict copies. Each name is the stem, a marker with a timestamp, an optional
 * number and the extension. conflictCopyName and freeConflictCopyName use local time.
 * freeConflictCopyName raises the number until the caller's taken test accepts a name. namesApart
 * gives listed items that share a name distinct display names in UTC, shortened to at most
 * MaxNameBytes, while the earliest-created item keeps the plain name.
 */
#include "core/conflict_copy.h"

#include <algorithm>
#include <cwchar>
#include <limits>
#include <map>
#include <set>

#include "core/document_types.h"
#include "platform/text.h"

namespace skyfold {
namespace {

// Names longer than this (UTF-8 bytes) are not names the service or a file system takes.
constexpr std::size_t MaxNameBytes = 255;

// The stamp has the form YYYY-MM-DD HHMMSS. Number 1 adds nothing, and number 3 adds " 3" before
// the closing parenthesis. The extension, as fileExtension returns it, stays at the end.
std::wstring copyName(std::wstring_view name, std::time_t when, unsigned number, bool utc = false) {
    const std::wstring extension = fileExtension(name);
    const std::wstring_view stem = name.substr(0, name.size() - extension.size());
    std::tm local{};
    if (utc)
        ::gmtime_r(&when, &local);
    else
        ::localtime_r(&when, &local);
    wchar_t stamp[64];
    std::swprintf(stamp, sizeof stamp / sizeof stamp[0], L"%04d-%02d-%02d %02d%02d%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::wstring result(stem);
    result += L" (冲突副本 ";
    result += stamp;
    if (number > 1) result += L" " + std::to_wstring(number);
    result += L")";
    result += extension;
    return result;
}

// The copy's name in UTC, its stem shortened (whole characters) until it is a name of at
// most MaxNameBytes.
std::string apartName(const std::string& name, std::time_t when, unsigned number) {
    // The stem is shortened in wide characters, so a multi-byte UTF-8 character is removed whole.
    std::wstring wide = utf8ToWide(name);
    const std::size_t extension = fileExtension(wide).size();
    for (;;) {
        std::string candidate = wideToUtf8(copyName(wide, when, number, true));
        // The loop stops once the name fits, or once the stem is empty, even if the name is still
        // too long.
        if (candidate.size() <= MaxNameBytes || wide.size() <= extension) return candidate;
        // Removes the last stem character, the one just before the extension.
        wide.erase(wide.size() - extension - 1, 1);
    }
}

}  // namespace

std::vector<std::string> namesApart(const std::vector<ListedName>& items) {
    std::vector<std::string> shown;
    shown.reserve(items.size());
    std::map<std::string, std::vector<std::size_t>> byName;
    std::set<std::string> taken;
    for (std::size_t i = 0; i < items.size(); ++i) {
        shown.push_back(items[i].name);
        byName[items[i].name].push_back(i);
        taken.insert(items[i].name);
    }
    auto created = [&](std::size_t i) {
        // A negative creation time sorts after every known time, so an item with an unknown time
        // never keeps the plain name while a dated one exists.
        return items[i].createdMs < 0 ? std::numeric_limits<std::int64_t>::max() : items[i].createdMs;
    };
    for (auto& [name, indexes] : byName) {
        if (indexes.size() < 2) continue;
        std::sort(indexes.begin(), indexes.end(), [&](std::size_t a, std::size_t b) {
            if (created(a) != created(b)) return created(a) < created(b);
            // Equal creation times are ordered by cloudId, so the same list always gives the same
            // names.
            return items[a].cloudId < items[b].cloudId;
        });
        // The first item after sorting keeps its name; only the later ones are renamed.
        for (std::size_t k = 1; k < indexes.size(); ++k) {
            const std::size_t i = indexes[k];
            // Milliseconds become seconds, and negative times are clamped to the epoch.
            const std::time_t when = static_cast<std::time_t>(std::max<std::int64_t>(items[i].createdMs, 0) / 1000);
            for (unsigned number = 1;; ++number) {
                std::string candidate = apartName(name, when, number);
                // taken holds every original name and every name given so far, so a candidate that
                // collides with either moves on to the next number.
                if (!taken.insert(candidate).second) continue;
                shown[i] = std::move(candidate);
                break;
            }
        }
    }
    return shown;
}

// Number 1, so the name carries no count.
std::wstring conflictCopyName(std::wstring_view name, std::time_t when) { return copyName(name, when, 1); }

std::wstring freeConflictCopyName(std::wstring_view name, std::time_t when,
                                  const std::function<bool(const std::wstring&)>& taken) {
    for (unsigned number = 1;; ++number) {
        std::wstring candidate = copyName(name, when, number);
        if (!taken(candidate)) return candidate;
    }
}

// Prefixes the copy's path with a fixed notice text.
std::wstring conflictCopyNotice(const std::wstring& copyPath) { return L"云端版本已更新，本地修改保存为冲突副本: " + copyPath; }

}  // namespace skyfold
