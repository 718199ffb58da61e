#include "provider/change_notifications.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <iomanip>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud/cloud_api.h"
#include "core/content_versions.h"
#include "core/sync_task.h"
#include "core/wide_path.h"
#include "log/log_statement.h"
#include "platform/text.h"
#include "filter/sync_root_item.h"
#include "provider/item_status.h"
#include "provider/placeholder_identity.h"
#include "provider/placeholders.h"
#include "provider/provider_bindings.h"

namespace skyfold {
namespace fs = std::filesystem;

namespace {

// Cloud ids shorter than this (in UTF-8 bytes) are protected from delete and rename.
constexpr std::size_t MinCloudIdBytes = 10;


// False when the item is gone or its status cannot even tell whether it exists; an item
// whose attributes cannot be read counts as existing.
bool itemExists(const std::wstring& path) {
    struct stat st {};
    const int err = itemStatus(widePath(path), &st);
    return err == 0 || err == EACCES;
}

// Whether the item is a folder; false when its status cannot be read.
bool isFolderItem(const std::wstring& path) {
    struct stat st {};
    return itemStatus(widePath(path), &st) == 0 && S_ISDIR(st.st_mode);
}

void acknowledge(const CF_CALLBACK_INFO& info, CF_OPERATION_TYPE type, NTSTATUS status) {
    CF_OPERATION_INFO op;
    op.Type = type;
    op.ConnectionKey = info.ConnectionKey;
    op.TransferKey = info.TransferKey;
    CF_OPERATION_PARAMETERS params;
    auto& ack = type == CF_OPERATION_TYPE_ACK_DELETE ? params.AckDelete : params.AckRename;
    ack.Flags = 0;
    ack.CompletionStatus = status;
    const HRESULT hr = CfExecute(&op, &params);
    if (hr != S_OK) {
        LogStatement(ERR) << (type == CF_OPERATION_TYPE_ACK_DELETE ? L"CfExecute(ACK_DELETE) 失败: 0x"
                                                                   : L"CfExecute(ACK_RENAME) 失败: 0x")
                          << std::hex << static_cast<std::uint32_t>(hr) << std::endl;
    }
}

// The Delete task for an item, or nullopt (logged) when the task cannot carry its ids: such a
// delete is refused rather than lost on its way to the cloud. A path too long for the task
// file's record does not stop it: the task then runs from memory.
std::optional<SyncTask> deleteTask(const std::wstring& path, const std::string& cloudId, const std::string& parentId,
                                   bool isFolder) {
    std::optional<SyncTask> task = makeMemoryOnlySyncTask(SyncTaskKind::Delete, path, isFolder);
    if (task && task->setCloudId(cloudId) && task->setParentFolderId(parentId)) {
        if (task->memoryOnly()) LogStatementA(INF) << "OnNotifyDelete: 路径过长, 任务不写入任务文件: " << wideToUtf8(path) << std::endl;
        return task;
    }
    LogStatementA(ERR) << "OnNotifyDelete: id过长, 无法加入任务队列: " << wideToUtf8(path) << std::endl;
    return std::nullopt;
}

std::string parentCloudId(const std::wstring& path) {
    return wideToUtf8(getPlaceholderCloudId(utf8ToWide(widePath(path).parent_path().string())));
}

}  // namespace

void OnNotifyDelete(const CF_CALLBACK_INFO* callbackInfo, const CF_CALLBACK_PARAMETERS*) {
    const CF_CALLBACK_INFO& info = *callbackInfo;
    NTSTATUS status = STATUS_SUCCESS;
    try {
        const std::wstring path = callbackFullPath(info);
        LogStatement(INF) << L"OnNotifyDelete 被调用:" << std::quoted(path) << std::endl;
        if (itemExists(path)) {
            const std::string cloudId = wideToUtf8(callbackCloudId(info, L""));
            LogStatementA(INF) << "OnNotifyDelete cloudId:" << cloudId << std::endl;
            if (cloudId.empty()) {
                status = STATUS_SUCCESS;
            } else if (cloudId.size() < MinCloudIdBytes) {
                status = STATUS_INVALID_PARAMETER;
            } else if (auto task = deleteTask(path, cloudId, parentCloudId(path), isFolderItem(path))) {
                // Allowed; the task is queued once the delete has happened (the completion):
                // a delete that fails locally, or a question asked before a rename that then
                // fails, never removes anything from the cloud. The intent is kept first, so
                // that a run ending between the local delete and the completion does not
                // forget it (the next start tells by the item's inode whether it happened).
                struct stat st {};
                if (itemStatus(widePath(path), &st) == 0) bindingsOf(info).tasks.noteDeleteIntent(*task, st.st_ino);
                status = STATUS_SUCCESS;
            } else {
                status = STATUS_INVALID_PARAMETER;
            }
        }
    } catch (const std::exception& e) {
        LogStatement(ERR) << L"OnNotifyDelete 异常: " << utf8ToWide(e.what()) << std::endl;
        status = STATUS_UNEXPECTED_NETWORK_ERROR;
    } catch (...) {
        LogStatement(ERR) << L"OnNotifyDelete 未知异常" << std::endl;
        status = STATUS_UNEXPECTED_NETWORK_ERROR;
    }
    acknowledge(info, CF_OPERATION_TYPE_ACK_DELETE, status);
}

void OnNotifyDeleteCompletion(const CF_CALLBACK_INFO* callbackInfo, const CF_CALLBACK_PARAMETERS* callbackParameters) {
    LogStatement(INF) << L"OnNotifyDeleteCompletion 被调用" << std::endl;
    const CF_CALLBACK_INFO& info = *callbackInfo;
    try {
        // The item is gone locally (or replaced by a rename): its cloud copy goes now.
        const std::string cloudId = wideToUtf8(callbackCloudId(info, L""));
        if (cloudId.size() < MinCloudIdBytes) return;
        const std::wstring path = callbackFullPath(info);
        const bool isFolder = callbackParameters != nullptr &&
                              (callbackParameters->DeleteCompletion.Flags & CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY);
        if (auto task = deleteTask(path, cloudId, parentCloudId(path), isFolder)) bindingsOf(info).tasks.enqueue(*task);
    } catch (const std::exception& e) {
        LogStatement(ERR) << L"OnNotifyDeleteCompletion 异常: " << utf8ToWide(e.what()) << std::endl;
    } catch (...) {
        LogStatement(ERR) << L"OnNotifyDeleteCompletion 未知异常" << std::endl;
    }
}

void OnNotifyRename(const CF_CALLBACK_INFO* callbackInfo, const CF_CALLBACK_PARAMETERS* callbackParameters) {
    const CF_CALLBACK_INFO& info = *callbackInfo;
    NTSTATUS status = STATUS_SUCCESS;
    try {
        const std::wstring path = callbackFullPath(info);
        LogStatement(INF) << L"OnNotifyRename 被调用:" << std::quoted(path) << std::endl;
        if (itemExists(path)) {
            const std::string cloudId = wideToUtf8(callbackCloudId(info, L""));
            LogStatementA(INF) << "OnNotifyRename 被调用:" << cloudId << std::endl;
            // An item without identity is one whose creating save is waiting or under way:
            // it moves freely, and its task follows it.
            status = !cloudId.empty() && cloudId.size() < MinCloudIdBytes ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
            // Allowed: the intent is kept before the answer lets the filter rename, so that a
            // run ending between the local rename and its completion (which pushes the new
            // name) still pushes it at the next start.
            struct stat st {};
            if (status == STATUS_SUCCESS && callbackParameters != nullptr && callbackParameters->Rename.TargetPath != nullptr &&
                itemStatus(widePath(path), &st) == 0) {
                TaskSink& tasks = bindingsOf(info).tasks;
                if (!cloudId.empty())
                    tasks.noteRenameIntent({path, callbackParameters->Rename.TargetPath, S_ISDIR(st.st_mode), cloudId, st.st_ino});
                tasks.noteMove(path, callbackParameters->Rename.TargetPath);
            }
        }
    } catch (const std::exception& e) {
        LogStatement(ERR) << L"OnNotifyRename 异常: " << utf8ToWide(e.what()) << std::endl;
        status = STATUS_UNEXPECTED_NETWORK_ERROR;
    } catch (...) {
        LogStatement(ERR) << L"OnNotifyRename 未知异常" << std::endl;
        status = STATUS_UNEXPECTED_NETWORK_ERROR;
    }
    acknowledge(info, CF_OPERATION_TYPE_ACK_RENAME, status);
}

void OnNotifyRenameCompletion(const CF_CALLBACK_INFO* callbackInfo, const CF_CALLBACK_PARAMETERS* callbackParameters) {
    const CF_CALLBACK_INFO& info = *callbackInfo;
    try {
        const std::wstring path = callbackFullPath(info);
        const std::wstring source = callbackParameters != nullptr && callbackParameters->RenameCompletion.SourcePath != nullptr
                                        ? std::wstring(callbackParameters->RenameCompletion.SourcePath)
                                        : std::wstring();
        TaskSink& tasks = bindingsOf(info).tasks;
        // An item moved away was not deleted: a delete of it that failed earlier is no intent.
        // Dropped before the rename's own intent, so that a run ending in between still knows
        // at its next start where the item went. Another item that was at the old path keeps
        // its own.
        const std::string movedId = wideToUtf8(callbackCloudId(info, L""));
        if (movedId.size() >= MinCloudIdBytes) tasks.dropDeleteIntent(movedId);
        // The rename's intent goes once the new name is in the cloud or its task in the task
        // file, or when there is nothing to push; a failure that escapes leaves it for the
        // next start to settle.
        auto settled = [&] {
            if (!source.empty()) tasks.dropRenameIntent(movedId, source, path);
        };
        LogStatement(INF) << L"OnNotifyRenameCompletion 被调用:" << std::quoted(path) << std::endl;
        if (!itemExists(path)) return settled();  // moved on or removed since: a later intent or task covers it
        // An item that had no identity when it was asked about may have got it since (its
        // creating save ended just before the move): its new name is pushed as well.
        std::wstring cloudId = callbackCloudId(info, L"");
        if (cloudId.empty()) cloudId = getPlaceholderCloudId(path);
        const std::string cloudIdUtf8 = wideToUtf8(cloudId);
        LogStatementA(INF) << "OnNotifyRenameCompletion 被调用:" << cloudIdUtf8 << std::endl;
        if (cloudIdUtf8.size() < MinCloudIdBytes) return settled();

        const fs::path p = widePath(path);
        const std::string parentId = wideToUtf8(getPlaceholderCloudId(utf8ToWide(p.parent_path().string())));
        const bool isFolder = isFolderItem(path);
        // A rename carries the item's id, folder and name and nothing else.
        const nlohmann::json body = {{"cloudId", cloudIdUtf8}, {"parentFolderId", parentId}, {"name", p.filename().string()}};
        CloudAccess& cloud = bindingsOf(info).service();
        nlohmann::json result;
        if (isFolder) {
            result = cloud.saveFold(body);
            UpdateDirPlaceholder(path, cloudId);
        } else {
            result = cloud.saveFile(body);
        }
        LogStatementA(INF) << result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
        if (!result.is_null()) {
            if (!isFolder) ContentVersions::instance().noteRenamed(cloudIdUtf8);
            return settled();
        }
        LogStatementA(ERR) << "云端重命名失败: " << p.string() << std::endl;
        // The local rename stands; the task worker pushes it once the service takes it. Its
        // enqueue drops the intent once the task file holds the task (a path too long for a
        // record runs from memory, as deletes do).
        std::optional<SyncTask> task = makeMemoryOnlySyncTask(SyncTaskKind::Rename, path, isFolder);
        if (task && task->setCloudId(cloudIdUtf8)) tasks.enqueue(*task);
    } catch (const std::exception& e) {
        LogStatement(ERR) << L"OnNotifyRenameCompletion 异常: " << utf8ToWide(e.what()) << std::endl;
    } catch (...) {
        LogStatement(ERR) << L"OnNotifyRenameCompletion 未知异常" << std::endl;
    }
}

void OnNotifyDehydrate(const CF_CALLBACK_INFO*, const CF_CALLBACK_PARAMETERS*) {
    LogStatement(INF) << L"OnNotifyDehydrate 被调用" << std::endl;
}

void OnNotifyDehydrateCompletion(const CF_CALLBACK_INFO*, const CF_CALLBACK_PARAMETERS*) {
    LogStatement(INF) << L"OnNotifyDehydrateCompletion 被调用" << std::endl;
}

}  // namespace skyfold
