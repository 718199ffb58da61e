#include "core/conflict_copy.h"

#include <cwchar>

#include "core/document_types.h"

namespace skyfold {
namespace {

std::wstring copyName(std::wstring_view name, std::time_t when, unsigned number) {
    const std::wstring extension = fileExtension(name);
    const std::wstring_view stem = name.substr(0, name.size() - extension.size());
    std::tm local{};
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

}  // namespace

std::wstring conflictCopyName(std::wstring_view name, std::time_t when) { return copyName(name, when, 1); }

std::wstring freeConflictCopyName(std::wstring_view name, std::time_t when,
                                  const std::function<bool(const std::wstring&)>& taken) {
    for (unsigned number = 1;; ++number) {
        std::wstring candidate = copyName(name, when, number);
        if (!taken(candidate)) return candidate;
    }
}

std::wstring conflictCopyNotice(const std::wstring& copyPath) { return L"云端版本已更新，本地修改保存为冲突副本: " + copyPath; }

}  // namespace skyfold
