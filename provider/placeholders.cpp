/*
 * Turns local items into placeholders, rewrites the cloud id stored in one, and reads it back
 * through the cloud-files calls. Each public function opens its own handle and catches any
 * exception, logging it with the HRESULT that failureCode derives, so nothing escapes to the
 * caller. Identity bytes are always built by placeholderIdentity and read back through
 * readBasicPlaceholderInfo, so the stored format is defined in one place.
 */
#include "provider/placeholders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <ostream>
#include <system_error>

#include "core/wide_path.h"
#include "log/log_statement.h"
#include "filter/cloud_files.h"
#include "platform/text.h"
#include "provider/item_status.h"
#include "provider/placeholder_identity.h"
#include "provider/placeholder_info.h"

namespace skyfold {
namespace fs = std::filesystem;

namespace {

// The fixed part of the basic info plus the identity room behind it, which is the most
// readBasicPlaceholderInfo allows.
constexpr std::uint32_t PlaceholderInfoBufferSize = 128;

// The HRESULT a failure raised on the way carries, for the log line.
std::uint32_t failureCode(const std::exception& e) {
    // A filesystem or system error carries an errno value, which is mapped to an HRESULT; any
    // other exception is logged as E_FAIL.
    if (const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) {
        return static_cast<std::uint32_t>(hresultFromErrno(fe->code().value()));
    }
    if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
        return static_cast<std::uint32_t>(hresultFromErrno(se->code().value()));
    }
    return static_cast<std::uint32_t>(E_FAIL);
}

// Whether the item is a folder; a status that cannot be read raises "status".
bool isFolderPath(const fs::path& path) {
    struct stat st {};
    const int err = itemStatus(path, &st);
    // A missing item, or a path that runs through a non-folder, counts as not a folder: the
    // caller's open then fails instead of this raising.
    if (err == ENOENT || err == ENOTDIR) return false;
    if (err != 0) throw fs::filesystem_error("status", path, std::error_code(err, std::generic_category()));
    return S_ISDIR(st.st_mode);
}

FileHandle openForUpdate(const fs::path& path) {
    // Folders open only with FILE_FLAG_BACKUP_SEMANTICS; sharing everything lets the update run
    // while other programs hold the item open.
    return FileHandle::open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
}

// CfUpdatePlaceholder with the identity of `cloudId`; logs a refusal.
void updateIdentity(const FileHandle& handle, const std::wstring& path, const std::wstring& cloudId,
                    CF_UPDATE_FLAGS flags) {
    const std::string identity = placeholderIdentity(cloudId);
    // Only the identity and the flags change: no metadata and no dehydrate ranges are passed.
    const HRESULT hr = CfUpdatePlaceholder(handle, nullptr, identity.data(), static_cast<std::uint32_t>(identity.size()),
                                           nullptr, 0, flags, nullptr, nullptr);
    if (hr != S_OK) {
        LogStatement(ERR) << L"更新 " << path << L" 失败，错误代码: " << std::hex << static_cast<std::uint32_t>(hr)
                          << std::endl;
    }
}

}  // namespace

void ConvertToPlaceholder(const std::wstring& path, const std::wstring& cloudId) {
    LogStatement(INF) << L"ConvertToPlaceholder: " << path << std::endl;
    try {
        const fs::path p = widePath(path);
        const bool isFolder = isFolderPath(p);
        // A folder needs FILE_FLAG_BACKUP_SEMANTICS to be opened at all, so its kind is read
        // before the open.
        FileHandle handle = FileHandle::open(p, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                             OPEN_EXISTING,
                                             isFolder ? FILE_FLAG_BACKUP_SEMANTICS : FILE_ATTRIBUTE_NORMAL);
        if (!handle) {
            LogStatement(INF) << L"无法打开文件:" << path << L"err code:" << std::dec << handle.error() << std::endl;
            return;
        }
        const std::string identity = placeholderIdentity(cloudId);
        USN usn = 0;
        OVERLAPPED overlapped{};
        // A folder gets on-demand population whatever its id. A file with an id is marked in sync.
        // A file with an empty id gets no flag, so it stays not in sync until uploaded.
        CfConvertToPlaceholder(handle, identity.data(), static_cast<std::uint32_t>(identity.size()),
                               isFolder ? CF_CONVERT_FLAG_ENABLE_ON_DEMAND_POPULATION
                               : cloudId.empty() ? CF_CONVERT_FLAG_NONE  // not in the cloud yet
                                                 : CF_CONVERT_FLAG_MARK_IN_SYNC,
                               &usn, &overlapped);
    } catch (const std::exception& e) {
        LogStatement(ERR) << L"在路径 " << path << L" 中转换占位符失败，错误代码: " << std::hex << failureCode(e)
                          << std::endl;
    }
}

void UpdateDirPlaceholder(const std::wstring& path, const std::wstring& cloudId) {
    LogStatement(INF) << L"更新 " << path << std::endl;
    try {
        FileHandle handle = openForUpdate(widePath(path));
        if (!handle) return;
        updateIdentity(handle, path, cloudId, CF_UPDATE_FLAG_ENABLE_ON_DEMAND_POPULATION);
    } catch (const std::exception& e) {
        LogStatement(ERR) << L"UpdateDirPlaceholder " << path << L" 失败: " << std::hex << failureCode(e) << std::endl;
    }
}

void setPlaceholderIdentity(const std::wstring& path, const std::wstring& cloudId, const std::wstring& syncRoot) {
    // The strings are compared exactly; the sync root itself is left untouched.
    if (path == syncRoot) return;
    LogStatement(INF) << L"更新 " << path << std::endl;
    try {
        const fs::path p = widePath(path);
        FileHandle handle = openForUpdate(p);
        const bool isFolder = isFolderPath(p);
        if (!handle) return;
        // The item is in sync exactly when the cloud holds it: with its cloud id.
        CF_UPDATE_FLAGS flags = cloudId.empty() ? CF_UPDATE_FLAG_CLEAR_IN_SYNC : CF_UPDATE_FLAG_MARK_IN_SYNC;
        // A folder also gets population re-enabled, so it is listed from the cloud again the next
        // time it is opened.
        if (isFolder) flags = flags | CF_UPDATE_FLAG_ENABLE_ON_DEMAND_POPULATION;
        updateIdentity(handle, path, cloudId, flags);
    } catch (const std::exception& e) {
        LogStatement(ERR) << L"UpdateDirPlaceholder " << path << L" 失败: " << std::hex << failureCode(e) << std::endl;
    }
}

std::wstring getPlaceholderCloudId(const std::wstring& path) {
    // An identity longer than the room after the fixed part gives ERROR_MORE_DATA, which is logged
    // below and yields an empty id.
    const BasicPlaceholderInfo info = readBasicPlaceholderInfo(widePath(path), GENERIC_READ, PlaceholderInfoBufferSize);
    if (!info.opened) return {};
    if (info.result != S_OK) {
        LogStatement(ERR) << L"获取id失败，错误代码: 0x" << std::hex << static_cast<std::uint32_t>(info.result)
                          << std::endl;
        return {};
    }
    std::wstring id =
        decodeUtf16le(reinterpret_cast<const unsigned char*>(info.identity.data()), info.identity.size() / 2);
    // Drops the NUL unit that placeholderIdentity appends: the 8 bytes for "abc" decode to four
    // units, the last of them NUL, leaving "abc".
    if (info.identityLength > 1 && !id.empty() && id.back() == L'\0') id.pop_back();
    return id;
}

bool isPlaceholder(const std::wstring& path) {
    const BasicPlaceholderInfo info =
        readBasicPlaceholderInfo(widePath(path), 0, CF_PLACEHOLDER_BASIC_INFO_FIXED_SIZE + 4);
    // Any other failure, or an item that cannot be opened, means not a placeholder.
    return info.opened && (info.result == S_OK || info.result == hresultFromWin32(ERROR_MORE_DATA));
}

}  // namespace skyfold
