// Add, delete and rename tasks: what the task worker sends to the cloud for each, and how a
// failed attempt is judged: one that heals by waiting holds the queue until the service
// answers; a refusal counts against the task.
#include <cerrno>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "cloud/http_client.h"
#include "cloud/log_masking.h"
#include "cloud/signed_once.h"
#include "log/log_statement.h"
#include "platform/text.h"
#include "core/document_types.h"
#include "sync/sync_engine.h"
#include "core/wide_path.h"

namespace skyfold {
namespace {

// The parent folder by lexical rules: the last component and the separators before it dropped.
std::wstring parentPath(const std::wstring& path) {
    std::size_t end = path.find_last_of(L'/');
    if (end == std::wstring::npos) return {};
    while (end > 0 && path[end - 1] == L'/') --end;
    return end == 0 ? std::wstring(L"/") : path.substr(0, end);
}

std::wstring lastComponent(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L'/');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

bool isEmptyResult(const nlohmann::json& result) {
    return result.is_null() || ((result.is_object() || result.is_array() || result.is_string()) && result.empty());
}

// A service call that gave no result, with the way it failed.
class CallError : public std::runtime_error {
public:
    CallError(const std::string& operation, CallFailure failure)
        : std::runtime_error(operation + (failure == CallFailure::Transient ? ": 云端暂时无法访问" : ": 云端拒绝了请求")),
          failure_(failure) {}
    CallFailure failure() const { return failure_; }

private:
    CallFailure failure_;
};

// The result of a call, or a CallError when it gave none.
const nlohmann::json& requireResult(const nlohmann::json& result, CallFailure failure, const char* operation) {
    if (result.is_null()) throw CallError(operation, failure == CallFailure::None ? CallFailure::Refused : failure);
    return result;
}

// How an attempt that raised `e` failed. The transfer failing (no reply, a time-out, a 5xx
// from the object store) heals by waiting; a store that answers with another status refuses.
// Local failures (the file unreadable) and replies of the wrong form count as refusals.
CallFailure failureOf(const std::exception& e) {
    if (const auto* call = dynamic_cast<const CallError*>(&e)) return call->failure();
    if (const auto* http = dynamic_cast<const HttpClientError*>(&e)) {
        const long status = http->status();
        return status == 0 || (status >= 500 && status != 507) ? CallFailure::Transient : CallFailure::Refused;
    }
    return CallFailure::Refused;
}

}  // namespace

void SyncEngine::keepUncertainSave(const std::wstring& path, UncertainSave save) {
    MutexLock lock(uncertainMu_);
    uncertainSaves_[path] = std::move(save);
}

void SyncEngine::forgetUncertainSave(const std::wstring& path) {
    MutexLock lock(uncertainMu_);
    uncertainSaves_.erase(path);
}

std::optional<SyncEngine::UncertainSave> SyncEngine::uncertainSave(const std::wstring& path) {
    MutexLock lock(uncertainMu_);
    const auto it = uncertainSaves_.find(path);
    if (it == uncertainSaves_.end()) return std::nullopt;
    return it->second;
}

TaskQueue::Processors SyncEngine::processors() {
    return {[this](TaskQueue& q, SyncTask& t) { processAddTask(q, t); },
            [this](TaskQueue& q, SyncTask& t) { processDeleteTask(q, t); },
            [this](TaskQueue& q, SyncTask& t) { processRenameTask(q, t); },
            [this](TaskQueue& q, SyncTask& t) { processUpdateTask(q, t); }};
}

void SyncEngine::retryLater(TaskQueue& queue, SyncTask& task, CallFailure failure, const std::wstring& reason) {
    const std::wstring path = task.pathText();
    if (failure == CallFailure::Transient) {
        LogStatement(INF) << L"云端暂时无法访问，任务保留，" << queue.nextServicePause().count() << L" 毫秒后重试: "
                          << path << std::endl;
        queue.holdForService(task);
        return;
    }
    if (queue.requeueForRetry(task)) return;
    LogStatement(ERR) << L"任务失败 " << TaskQueue::MaxAttempts << L" 次，已放弃: " << path << L" 原因: " << reason
                      << std::endl;
    showTrayMessage(L"无法同步到云端: " + path);
}

std::wstring SyncEngine::findSavedCopy(const std::wstring& parentId, const std::string& name, bool isDirectory,
                                       const std::string& md5) {
    // Each call is made before its failure is read: as arguments of one call, the order in
    // which the two are evaluated is not fixed, and the failure may be read before the call.
    CallFailure failure = CallFailure::None;
    const nlohmann::json listing = services_.getFileList(wideToUtf8(parentId), &failure);
    requireResult(listing, failure, "getFileList");
    if (!listing.is_object() || !listing.contains("list") || !listing.at("list").is_array()) return {};
    for (const nlohmann::json& item : listing.at("list")) {
        if (!item.is_object() || item.value("name", std::string()) != name) continue;
        const bool folder = item.value("fileType", -1) == 0;
        if (folder != isDirectory) continue;
        const std::string cloudId = item.value("cloudId", std::string());
        if (cloudId.empty()) continue;
        if (!isDirectory) {
            const nlohmann::json detail = services_.getCloudBookDetail(cloudId, &failure);
            requireResult(detail, failure, "getCloudBookDetail");
            if (!detail.is_object() || detail.value("fileMd5", std::string()) != md5) continue;
        }
        return utf8ToWide(cloudId);
    }
    return {};
}

bool SyncEngine::deleteSavedIfGone(TaskQueue& queue, const std::wstring& path, const std::wstring& cloudId,
                                   const std::wstring& parentId, bool isDirectory) {
    struct stat st{};
    if (services_.itemStatus(path, &st) != ENOENT) return false;  // there, or not known
    std::optional<SyncTask> remove = makeMemoryOnlySyncTask(SyncTaskKind::Delete, path, isDirectory);
    if (!remove || !remove->setCloudId(wideToUtf8(cloudId)) || !remove->setParentFolderId(wideToUtf8(parentId))) {
        LogStatement(ERR) << L"保存期间本地已删除, 无法加入删除任务: " << path << L" " << cloudId << std::endl;
        return true;
    }
    LogStatement(INF) << L"保存期间本地已删除, 删除云端项目: " << path << L" " << cloudId << std::endl;
    queue.enqueue(*remove);
    return true;
}

void SyncEngine::processAddTask(TaskQueue& queue, SyncTask& task) {
    const auto offMount = services_.keepThreadOffMount();
    const std::wstring path = task.pathText();
    const std::wstring parent = parentPath(path);
    const bool parentIsPlaceholder = services_.isPlaceholder(parent);
    const std::wstring parentId = parentIsPlaceholder ? services_.getPlaceholderCloudId(parent) : std::wstring();
    LogStatement(INF) << L"Processing add task: " << path << L",parentId=" << parentId << std::endl;
    try {
        struct stat status{};
        const int statusError = services_.itemStatus(path, &status);
        if (statusError != 0 && statusError != ENOENT)
            throw std::filesystem::filesystem_error("status", widePath(path), std::error_code(statusError, std::generic_category()));
        if (statusError == ENOENT) {  // gone meanwhile: nothing to create
            forgetUncertainSave(path);
            return;
        }
        // The name holds a cloud item already, or comes to hold one while the service is asked:
        // a listing found the cloud's item of this name and moved the local bytes on to a
        // conflict copy, whose own task saves them. Nothing is left to create under it.
        auto nameTakenByCloudItem = [&] {
            const std::optional<LocalItem> now = services_.localItem(path);
            if (!now || !now->placeholder || now->cloudId.empty()) return false;
            forgetUncertainSave(path);
            return true;
        };
        if (nameTakenByCloudItem()) return;
        if (parentId.empty()) {
            // A parent that is a placeholder without identity is a folder whose own add task
            // has not succeeded yet: try again after it. A parent that is no placeholder at
            // all is not ours to upload into.
            if (parentIsPlaceholder) {
                LogStatement(INF) << L"父文件夹尚未上传，稍后重试: " << path << std::endl;
                retryLater(queue, task, CallFailure::Refused, L"父文件夹尚未上传");
            }
            return;
        }
        const std::string name = wideToUtf8(lastComponent(path));
        const char* const operation = task.isDirectory ? "saveFold" : "saveFile";
        // The item an earlier save made, found in the listing, is taken.
        auto adopt = [&](const std::string& md5) {
            const std::wstring found = findSavedCopy(parentId, name, task.isDirectory, md5);
            if (found.empty()) return false;
            LogStatement(INF) << L"云端已有此项目，沿用: " << path << L" " << found << std::endl;
            services_.setPlaceholderIdentity(path, found);
            forgetUncertainSave(path);
            return true;
        };
        // Sends the creating save of `params`, signed now, or, when `save.body` holds one, that
        // body again. True when the item is saved or found; false when the service refused the
        // body as seen or too old and the listing holds no item: then no copy of it can still
        // be carried out and a new save may go. Throws CallError for a try later; a save whose
        // reply was lost is kept for it.
        auto send = [&](const nlohmann::json& params, UncertainSave save) {
            SignedOnce once{save.body};
            CallFailure failure = CallFailure::None;
            const nlohmann::json result = task.isDirectory ? services_.saveFold(params, &failure, &once)
                                                           : services_.saveFile(params, &failure, &once);
            if (result.is_null() && failure == CallFailure::Transient) {
                save.body = once.body;
                keepUncertainSave(path, std::move(save));
            }
            if (result.is_null() && failure == CallFailure::Replayed) {
                if (adopt(save.md5)) return true;
                forgetUncertainSave(path);
                return false;
            }
            if (result.is_null() && failure != CallFailure::Transient) forgetUncertainSave(path);
            const std::wstring cloudId = utf8ToWide(requireResult(result, failure, operation).at("cloudId").get<std::string>());
            forgetUncertainSave(path);
            if (deleteSavedIfGone(queue, path, cloudId, parentId, task.isDirectory)) return true;
            if (task.isDirectory) {
                LogStatement(INF) << L"save folder" << cloudId << std::endl;
                services_.setPlaceholderIdentity(path, cloudId);
            } else {
                LogStatement(INF) << L"save file:" << cloudId << std::endl;
                // In sync only as the version uploaded; content changed meanwhile is the next version.
                if (!services_.markSaved(path, cloudId, save.savedAt, save.uploaded) &&
                    !deleteSavedIfGone(queue, path, cloudId, parentId, false))
                    queueUpdateIfEdited(path);
            }
            return true;
        };
        // A save whose reply was lost may have been carried out, or may still be: the listing
        // is asked first, then the same signed body goes again (its copies make one item).
        const std::optional<UncertainSave> earlier = uncertainSave(path);
        CallFailure failure = CallFailure::None;
        if (task.isDirectory) {
            if (earlier && adopt(std::string())) return;
            if (earlier && !earlier->body.empty() && send(nullptr, *earlier)) return;
            nlohmann::json params;
            params["name"] = name;
            params["parentFolderId"] = wideToUtf8(parentId);
            params["createTime"] = services_.currentTimeMillis();
            params["lastModified"] = services_.currentTimeMillis();
            params["status"] = 0;
            // A first send refused as a replay that saved nothing is tried again, signed anew.
            if (!send(params, UncertainSave{})) throw CallError(operation, CallFailure::Transient);
            return;
        }

        const std::wstring extension = fileExtension(path);
        const std::int64_t now = services_.currentTimeMillis();
        const LocalItem uploaded = services_.localItem(path).value_or(LocalItem{});
        const std::wstring md5 = services_.fileMd5Hex(path);
        if (earlier) {
            // A save of an earlier run kept no body: it saved the content as it is now, if anything.
            if (adopt(earlier->body.empty() ? wideToUtf8(md5) : earlier->md5)) return;
            if (!earlier->body.empty() && send(nullptr, *earlier)) return;
        }
        const std::string objectName = wideToUtf8(md5 + L"_" + std::to_wstring(now) + extension);
        const nlohmann::json upload = services_.getUploadUrl(objectName, &failure);
        const nlohmann::json& urlValue = requireResult(upload, failure, "getUploadUrl").at("url");
        if (!urlValue.is_string()) throw std::runtime_error(std::string("type must be string, but is ") + urlValue.type_name());
        const std::string url = urlValue.get<std::string>();
        if (nameTakenByCloudItem()) return;
        LogStatementA(INF) << "upload url = " << urlWithoutQuery(url) << std::endl;
        services_.uploadFile(path, url);
        LogStatement(INF) << L"上传完成 = " << path << std::endl;
        if (nameTakenByCloudItem()) return;

        const std::string uploadKind = services_.isImageFile(objectName) ? "image" : "attachment";
        nlohmann::json params;
        params["name"] = name;
        params["parentFolderId"] = wideToUtf8(parentId);
        params["extension"] = wideToUtf8(extension);
        struct stat sized{};
        if (const int sizeError = services_.itemStatus(path, &sized))
            throw std::filesystem::filesystem_error("file_size", widePath(path), std::error_code(sizeError, std::generic_category()));
        params["fileSize"] = static_cast<std::uint64_t>(sized.st_size);
        params["fileUrl"] = objectName;
        params["fileUrlDir"] = uploadKind;
        params["fileMd5"] = wideToUtf8(md5);
        params["createTime"] = services_.currentTimeMillis();
        const std::int64_t savedAt = services_.currentTimeMillis();
        params["lastModified"] = savedAt;
        params["status"] = 0;
        if (!send(params, UncertainSave{std::string(), wideToUtf8(md5), uploaded, savedAt}))
            throw CallError(operation, CallFailure::Transient);
    } catch (const std::exception& e) {
        const std::wstring reason = utf8ToWide(e.what());
        LogStatement(ERR) << L"创建文件 异常: " << reason << std::endl;
        retryLater(queue, task, failureOf(e), reason);
    }
}

void SyncEngine::processDeleteTask(TaskQueue& queue, SyncTask& task) {
    const auto offMount = services_.keepThreadOffMount();
    const std::wstring path = task.pathText();
    LogStatement(INF) << L"Processing delete task: " << path << std::endl;
    if (task.cloudIdText().empty()) {
        // Neither the record nor the ids kept beside the task file name the item: a request
        // with an empty id would name no item. It reappears from the cloud at the next listing.
        LogStatement(ERR) << L"删除任务没有云端id，已丢弃: " << path << std::endl;
        return;
    }
    try {
        nlohmann::json params;
        params["cloudId"] = task.cloudIdText();
        params["parentFolderId"] = task.parentFolderIdText();
        params["status"] = 1;
        CallFailure failure = CallFailure::None;
        const nlohmann::json result =
            task.isDirectory ? services_.saveFold(params, &failure) : services_.saveFile(params, &failure);
        if (!isEmptyResult(result)) return;
        LogStatement(ERR) << L"云端删除失败: " << path << std::endl;
        retryLater(queue, task, failure == CallFailure::Transient ? failure : CallFailure::Refused, L"云端删除失败");
    } catch (const std::exception& e) {
        const std::wstring reason = utf8ToWide(e.what());
        LogStatement(ERR) << L"删除文件 异常: " << reason << std::endl;
        retryLater(queue, task, failureOf(e), reason);
    }
}

void SyncEngine::processRenameTask(TaskQueue& queue, SyncTask& task) {
    const auto offMount = services_.keepThreadOffMount();
    const std::wstring path = task.pathText();
    LogStatement(INF) << L"Processing rename task: " << path << std::endl;
    try {
        struct stat st{};
        if (services_.itemStatus(path, &st) != 0) return;  // renamed again or gone
        const std::wstring cloudId = services_.getPlaceholderCloudId(path);
        if (cloudId.empty()) return;  // not in the cloud yet: its add task saves it under this name
        const std::wstring parentId = services_.getPlaceholderCloudId(parentPath(path));
        if (parentId.empty()) {
            retryLater(queue, task, CallFailure::Refused, L"父文件夹尚未上传");
            return;
        }
        nlohmann::json body = {{"cloudId", wideToUtf8(cloudId)},
                               {"parentFolderId", wideToUtf8(parentId)},
                               {"name", wideToUtf8(lastComponent(path))}};
        // A new name is not a new version: the cloud keeps the time of the content it holds.
        if (const auto item = services_.localItem(path); item && !item->isFolder && item->placeholder) {
            if (item->inSync) body["lastModified"] = item->modifiedNs / 1000000;
            else if (item->syncedModifiedNs) body["lastModified"] = *item->syncedModifiedNs / 1000000;
        }
        CallFailure failure = CallFailure::None;
        const nlohmann::json result = task.isDirectory ? services_.saveFold(body, &failure) : services_.saveFile(body, &failure);
        if (!result.is_null()) {
            if (task.isDirectory) services_.UpdateDirPlaceholder(path, cloudId);
            return;
        }
        LogStatement(ERR) << L"云端重命名失败: " << path << std::endl;
        if (failure == CallFailure::Transient) {
            retryLater(queue, task, failure, L"云端重命名失败");
            return;
        }
        if (queue.requeueForRetry(task)) return;
        // The cloud keeps refusing the rename: the item is saved as a new one under its new
        // name, so what the user sees still reaches the cloud.
        LogStatement(ERR) << L"云端重命名失败，作为新项目上传: " << path << std::endl;
        if (!task.isDirectory) services_.setPlaceholderIdentity(path, L"");
        if (auto add = makeSyncTask(SyncTaskKind::Add, path, task.isDirectory)) queue.enqueue(*add);
    } catch (const std::exception& e) {
        const std::wstring reason = utf8ToWide(e.what());
        LogStatement(ERR) << L"重命名 异常: " << reason << std::endl;
        retryLater(queue, task, failureOf(e), reason);
    }
}

}  // namespace skyfold

namespace skyfold {

void SyncEngine::processUpdateTask(TaskQueue& queue, SyncTask& task) {
    const auto offMount = services_.keepThreadOffMount();
    const std::wstring path = task.pathText();
    LogStatement(INF) << L"Processing update task: " << path << std::endl;
    try {
        const std::optional<LocalItem> item = services_.localItem(path);
        // Gone or renamed (its new name is queued on its own), a folder, not in the cloud yet
        // (its add task saves the content) or saved already: nothing to do.
        if (!item || !item->placeholder || item->isFolder || item->cloudId.empty() || item->inSync) return;
        const std::wstring parentId = services_.getPlaceholderCloudId(parentPath(path));
        if (parentId.empty()) {
            retryLater(queue, task, CallFailure::Refused, L"父文件夹尚未上传");
            return;
        }
        const std::string cloudId = wideToUtf8(item->cloudId);
        CallFailure failure = CallFailure::None;
        const nlohmann::json detail = services_.getCloudBookDetail(cloudId, &failure);
        if (detail.is_null() && failure == CallFailure::Transient) throw CallError("getCloudBookDetail", failure);
        if (!detail.is_object() || detail.value("status", 0) != 0) {
            // The cloud no longer has the item: the local content is saved as a new one.
            LogStatement(INF) << L"云端已没有此项目，作为新项目上传: " << path << std::endl;
            services_.dropIdentity(path);
            if (auto add = makeSyncTask(SyncTaskKind::Add, path, false)) queue.enqueue(*add);
            return;
        }
        // The cloud's version is still the one the local edit started from, or a conflict.
        const std::int64_t cloudSize = detail.value("fileSize", std::int64_t{-1});
        const std::int64_t cloudModified = detail.value("lastModified", std::int64_t{-1});
        const bool changedInCloud =
            item->syncedModifiedNs
                ? (cloudSize != *item->syncedSize || cloudModified != *item->syncedModifiedNs / 1000000)
                : cloudModified > item->modifiedNs / 1000000;  // unknown start: a save after the edit
        if (changedInCloud) {
            keepAsConflictCopy(path);
            return;
        }

        const std::wstring extension = fileExtension(path);
        const std::int64_t now = services_.currentTimeMillis();
        const std::wstring md5 = services_.fileMd5Hex(path);
        const std::string objectName = wideToUtf8(md5 + L"_" + std::to_wstring(now) + extension);
        const nlohmann::json upload = services_.getUploadUrl(objectName, &failure);
        const nlohmann::json& urlValue = requireResult(upload, failure, "getUploadUrl").at("url");
        if (!urlValue.is_string()) throw std::runtime_error(std::string("type must be string, but is ") + urlValue.type_name());
        const std::string url = urlValue.get<std::string>();
        LogStatementA(INF) << "upload url = " << urlWithoutQuery(url) << std::endl;
        services_.uploadFile(path, url);
        LogStatement(INF) << L"上传完成 = " << path << std::endl;

        const std::int64_t savedAt = services_.currentTimeMillis();
        nlohmann::json params;
        params["cloudId"] = cloudId;
        params["parentFolderId"] = wideToUtf8(parentId);
        params["name"] = wideToUtf8(lastComponent(path));
        params["extension"] = wideToUtf8(extension);
        params["fileSize"] = static_cast<std::uint64_t>(item->size);
        params["fileUrl"] = objectName;
        params["fileUrlDir"] = services_.isImageFile(objectName) ? "image" : "attachment";
        params["fileMd5"] = wideToUtf8(md5);
        params["lastModified"] = savedAt;
        params["status"] = 0;
        const nlohmann::json result = services_.saveFile(params, &failure);
        requireResult(result, failure, "saveFile");
        LogStatement(INF) << L"save version:" << item->cloudId << std::endl;
        // Changed again while it was saved: the newer content is the next version.
        if (!services_.markSaved(path, item->cloudId, savedAt, *item)) queueUpdateIfEdited(path);
    } catch (const std::exception& e) {
        const std::wstring reason = utf8ToWide(e.what());
        LogStatement(ERR) << L"更新文件 异常: " << reason << std::endl;
        retryLater(queue, task, failureOf(e), reason);
    }
}

}  // namespace skyfold
