// Add, delete and rename tasks: what the task worker sends to the cloud for each, and how a
// failed attempt is judged: one that heals by waiting holds the queue until the service
// answers; a refusal counts against the task.
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "cloud/http_client.h"
#include "cloud/log_masking.h"
#include "log/log_statement.h"
#include "platform/text.h"
#include "core/content_versions.h"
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

// Whether the cloud still holds the item whose detail request gave `detail`. A detail says it
// (status 0, or deleted). A refusal does not: a service may refuse for reasons of its own as
// well as for an item it no longer has, so the parent folder's listing decides. Throws
// CallError when that cannot be told now (no answer; or listed, so the refusal was of
// another kind and the task tries again later).
bool stillInCloud(SyncServices& services, const std::string& cloudId, const std::wstring& parentId,
                  const nlohmann::json& detail, CallFailure failure) {
    if (detail.is_object()) return detail.value("status", 0) == 0;
    if (failure == CallFailure::Transient) throw CallError("getCloudBookDetail", failure);
    CallFailure listed = CallFailure::None;
    const nlohmann::json listing = services.getFileList(wideToUtf8(parentId), &listed);
    if (!listing.is_object() || !listing.contains("list") || !listing.at("list").is_array())
        throw CallError("getFileList", listed == CallFailure::None ? CallFailure::Refused : listed);
    for (const nlohmann::json& entry : listing.at("list"))
        if (entry.is_object() && entry.value("cloudId", std::string()) == cloudId)
            throw CallError("getCloudBookDetail", CallFailure::Refused);
    return false;
}

// Whether two details of one item describe the same version of its content.
bool sameCloudVersion(const nlohmann::json& a, const nlohmann::json& b) {
    return a.value("status", 0) == b.value("status", 0) && a.value("fileUrl", std::string()) == b.value("fileUrl", std::string()) &&
           a.value("fileSize", std::int64_t{-1}) == b.value("fileSize", std::int64_t{-1}) &&
           a.value("fileMd5", std::string()) == b.value("fileMd5", std::string());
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

std::optional<SyncEngine::UncertainSave> SyncEngine::uncertainSave(const std::wstring& path, std::uint64_t inode) {
    MutexLock lock(uncertainMu_);
    auto it = uncertainSaves_.find(path);
    if (it == uncertainSaves_.end() && inode != 0) {
        // Kept under the name the file had then: the file moved since, and its save with it.
        it = std::find_if(uncertainSaves_.begin(), uncertainSaves_.end(),
                          [&](const auto& kept) { return kept.second.uploaded.inode == inode; });
        if (it == uncertainSaves_.end()) return std::nullopt;
        UncertainSave save = std::move(it->second);
        uncertainSaves_.erase(it);
        it = uncertainSaves_.emplace(path, std::move(save)).first;
    }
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
                      << L" (" << std::chrono::duration_cast<std::chrono::minutes>(TaskQueue::GivenUpPause).count()
                      << L" 分钟后再试)" << std::endl;
    showTrayMessage(L"无法同步到云端: " + path);
}

std::wstring SyncEngine::findSavedCopy(const std::wstring& parentId, const std::string& name, bool isDirectory,
                                       const SavedContent& content) {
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
            if (content.size >= 0 && item.contains("fileSize") && item.at("fileSize").is_number_integer() &&
                item.at("fileSize").get<std::int64_t>() != content.size)
                continue;
            const nlohmann::json detail = services_.getCloudBookDetail(cloudId, &failure);
            requireResult(detail, failure, "getCloudBookDetail");
            if (!detail.is_object()) continue;
            // An object name belongs to one upload: it tells this save's item from any other.
            if (!content.objectName.empty() ? detail.value("fileUrl", std::string()) != content.objectName
                                            : detail.value("fileMd5", std::string()) != content.md5)
                continue;
        }
        return utf8ToWide(cloudId);
    }
    return {};
}

void SyncEngine::watchForLateCopies(const std::wstring& parentId, const std::string& name, bool isDirectory,
                                    const SavedContent& content, const std::wstring& kept) {
    if (!isDirectory && content.objectName.empty()) return;
    LateCopyWatch watch{wideToUtf8(parentId), name, isDirectory, content, wideToUtf8(kept),
                        services_.currentTimeMillis() + LateCopyWindow.count(), 0};
    MutexLock lock(uncertainMu_);
    lateCopies_.push_back(std::move(watch));
}

bool SyncEngine::isLateCopy(const LateCopyWatch& watch, const std::string& cloudId, bool& unknown) {
    CallFailure failure = CallFailure::None;
    if (watch.isDirectory) {
        // A folder a late copy made is empty: one that holds anything is somebody's own.
        const nlohmann::json inner = services_.getFileList(cloudId, &failure);
        if (!inner.is_object() || !inner.contains("list") || !inner.at("list").is_array()) {
            unknown = true;
            return false;
        }
        return inner.at("list").empty();
    }
    const nlohmann::json detail = services_.getCloudBookDetail(cloudId, &failure);
    if (!detail.is_object()) {
        unknown = true;
        return false;
    }
    return detail.value("fileUrl", std::string()) == watch.content.objectName;
}

void SyncEngine::sweepLateCopies() {
    std::vector<LateCopyWatch> due;
    const std::int64_t now = services_.currentTimeMillis();
    {
        MutexLock lock(uncertainMu_);
        for (LateCopyWatch& watch : lateCopies_) {
            if (watch.nextCheck > now) continue;
            watch.nextCheck = now + timings_.refreshInterval.count();
            due.push_back(watch);
        }
    }
    for (const LateCopyWatch& watch : due) {
        try {
            sweepLateCopies(watch, now);
        } catch (const std::exception& e) {
            // A reply of an unexpected shape: the next check asks again.
            LogStatementA(ERR) << "检查重复保存异常: " << watch.name << " " << e.what() << std::endl;
        }
    }
}

void SyncEngine::sweepLateCopies(const LateCopyWatch& watch, std::int64_t now) {
    auto drop = [&] {
        MutexLock lock(uncertainMu_);
        std::erase_if(lateCopies_, [&](const LateCopyWatch& w) { return w.kept == watch.kept && w.until == watch.until; });
    };
    CallFailure failure = CallFailure::None;
    const nlohmann::json listing = services_.getFileList(watch.parentId, &failure);
    if (!listing.is_object() || !listing.contains("list") || !listing.at("list").is_array()) {
        // A folder that cannot be listed long after the window (removed, say) is given up.
        if (now > watch.until + LateCopyWindow.count()) drop();
        return;
    }
    bool unknown = false;
    for (const nlohmann::json& item : listing.at("list")) {
        if (!item.is_object() || item.value("name", std::string()) != watch.name ||
            (item.value("fileType", -1) == 0) != watch.isDirectory)
            continue;
        const std::string cloudId = item.value("cloudId", std::string());
        if (cloudId.empty() || cloudId == watch.kept || !isLateCopy(watch, cloudId, unknown)) continue;
        // A copy of the save that reached the service late made a second record under the
        // same name: of the same object, or an empty folder. It holds nothing the kept item
        // does not.
        const nlohmann::json record = {{"cloudId", cloudId}, {"parentFolderId", watch.parentId}, {"status", 1}};
        const nlohmann::json removed =
            watch.isDirectory ? services_.saveFold(record, &failure) : services_.saveFile(record, &failure);
        if (removed.is_null()) {
            unknown = true;
            continue;
        }
        LogStatementA(INF) << "重复保存的云端记录已删除: " << watch.name << " " << cloudId << std::endl;
    }
    // Checked until the window in which a copy could still land has passed.
    if (!unknown && watch.until <= now) drop();
}

bool SyncEngine::deleteSavedIfGone(TaskQueue& queue, const SyncTask& task, const std::wstring& path,
                                   const std::wstring& cloudId, const std::wstring& parentId, bool isDirectory) {
    struct stat st{};
    if (services_.itemStatus(path, &st) != ENOENT) return false;  // there, or not known
    // Moved, not removed: a move is noted before it happens, so it is known by now.
    if (queue.currentPath(task) != path) return false;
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
    // The item may move while its save is on its way (a program saving under a first name and
    // renaming at once): each step reads it where it is then.
    const std::wstring path = queue.currentPath(task);
    auto here = [&] { return queue.currentPath(task); };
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
            const std::optional<LocalItem> now = services_.localItem(here());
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
        // A save whose outcome is open is settled first: its item is looked for in the
        // listing (under the name and in the folder its record gave, which the file may have
        // left since); when it is not there, the same record is saved again, signed anew.
        const std::optional<UncertainSave> earlier = uncertainSave(path, task.isDirectory ? 0 : status.st_ino);
        const bool recordKnown = earlier && earlier->record.is_object();
        const std::string savedName = recordKnown ? earlier->record.value("name", name) : name;
        const std::wstring savedParentId =
            recordKnown ? utf8ToWide(earlier->record.value("parentFolderId", wideToUtf8(parentId))) : parentId;
        // The item's name and folder are pushed when they are no longer those of `record`.
        auto pushNameUnlessSaved = [&](const std::wstring& at, const std::wstring& cloudId, const nlohmann::json& record) {
            if (record.value("name", std::string()) == wideToUtf8(lastComponent(at)) &&
                record.value("parentFolderId", std::string()) == wideToUtf8(services_.getPlaceholderCloudId(parentPath(at))))
                return;
            LogStatement(INF) << L"保存期间本地已重命名: " << at << std::endl;
            std::optional<SyncTask> rename = makeMemoryOnlySyncTask(SyncTaskKind::Rename, at, task.isDirectory);
            if (rename && rename->setCloudId(wideToUtf8(cloudId))) queue.enqueue(*rename);
        };
        auto adopt = [&](const SavedContent& content, bool lateCopiesPossible) {
            const std::wstring found = findSavedCopy(savedParentId, savedName, task.isDirectory, content);
            if (found.empty()) return false;
            LogStatement(INF) << L"云端已有此项目，沿用: " << path << L" " << found << std::endl;
            services_.setPlaceholderIdentity(path, found);
            forgetUncertainSave(path);
            ContentVersions::instance().noteVersion(wideToUtf8(found), content.objectName);
            if (lateCopiesPossible) watchForLateCopies(savedParentId, savedName, task.isDirectory, content, found);
            pushNameUnlessSaved(path, found, {{"name", savedName}, {"parentFolderId", wideToUtf8(savedParentId)}});
            return true;
        };
        // Sends the creating save of `save.record`, signed now. Any failure may leave its
        // outcome open (a reply lost, a copy held back in transit, a copy the transport sent
        // twice and the service refused as seen): the save is kept, and the next try looks for
        // its item first. After no answer the same record may go again; after a refusal the
        // upload starts over (the service said no to this record). Throws CallError for a try
        // later.
        auto send = [&](UncertainSave save, bool afterUncertainty) {
            // A new record takes the name and folder the item has now; one sent before goes
            // again as it was, so that a copy of it that lands late is known as such.
            if (!afterUncertainty && here() != path) {
                const std::wstring moved = here();
                const std::wstring movedParentId = services_.getPlaceholderCloudId(parentPath(moved));
                if (!movedParentId.empty()) {
                    save.record["name"] = wideToUtf8(lastComponent(moved));
                    save.record["parentFolderId"] = wideToUtf8(movedParentId);
                }
            }
            CallFailure failure = CallFailure::None;
            const nlohmann::json result =
                task.isDirectory ? services_.saveFold(save.record, &failure) : services_.saveFile(save.record, &failure);
            if (result.is_null()) {
                save.resendable = failure == CallFailure::Transient;
                keepUncertainSave(here(), save);
                requireResult(result, failure, operation);
            }
            const std::wstring cloudId = utf8ToWide(result.at("cloudId").get<std::string>());
            forgetUncertainSave(path);
            if (afterUncertainty) watchForLateCopies(savedParentId, savedName, task.isDirectory, save.content, cloudId);
            ContentVersions::instance().noteCreatedHere(wideToUtf8(cloudId));
            // The identity goes to the item where it is; a move noted meanwhile sends it after.
            std::wstring at = here();
            for (std::wstring previous; at != previous; at = here()) {
                previous = at;
                if (deleteSavedIfGone(queue, task, at, cloudId, parentId, task.isDirectory)) return;
                if (task.isDirectory) {
                    LogStatement(INF) << L"save folder" << cloudId << std::endl;
                    services_.setPlaceholderIdentity(at, cloudId);
                } else {
                    LogStatement(INF) << L"save file:" << cloudId << std::endl;
                    ContentVersions::instance().noteVersion(wideToUtf8(cloudId), save.content.objectName);
                    // In sync only as the version uploaded; content changed meanwhile is the next version.
                    if (!services_.markSaved(at, cloudId, save.savedAt, save.uploaded) &&
                        !deleteSavedIfGone(queue, task, at, cloudId, parentId, false))
                        queueUpdateIfEdited(at);
                }
            }
            // Moved after its record was sent: the item's name and folder now are pushed.
            pushNameUnlessSaved(at, cloudId, save.record);
        };
        CallFailure failure = CallFailure::None;
        if (task.isDirectory) {
            if (earlier && adopt(SavedContent{}, true)) return;
            UncertainSave save;
            save.record = {{"name", name},
                           {"parentFolderId", wideToUtf8(parentId)},
                           {"createTime", services_.currentTimeMillis()},
                           {"lastModified", services_.currentTimeMillis()},
                           {"status", 0}};
            send(std::move(save), earlier.has_value());
            return;
        }

        const std::wstring extension = fileExtension(path);
        if (earlier && earlier->record.is_null()) {
            // An upload an earlier run may have saved before it ended: its object name is not
            // known, so the content as it is now is looked for.
            SavedContent now;
            now.md5 = wideToUtf8(services_.fileMd5Hex(path));
            if (adopt(now, false)) return;
            forgetUncertainSave(path);
        } else if (earlier) {
            if (adopt(earlier->content, true)) return;
            if (earlier->resendable) {
                send(*earlier, true);
                return;
            }
            forgetUncertainSave(path);  // refused: uploaded and saved anew below
        }
        const std::int64_t now = services_.currentTimeMillis();
        const LocalItem uploaded = services_.localItem(here()).value_or(LocalItem{});
        const std::wstring md5 = services_.fileMd5Hex(here());
        const std::string objectName = wideToUtf8(md5 + L"_" + std::to_wstring(now) + extension);
        const nlohmann::json upload = services_.getUploadUrl(objectName, &failure);
        const nlohmann::json& urlValue = requireResult(upload, failure, "getUploadUrl").at("url");
        if (!urlValue.is_string()) throw std::runtime_error(std::string("type must be string, but is ") + urlValue.type_name());
        const std::string url = urlValue.get<std::string>();
        if (nameTakenByCloudItem()) return;
        LogStatementA(INF) << "upload url = " << urlWithoutQuery(url) << std::endl;
        services_.uploadFile(here(), url);
        LogStatement(INF) << L"上传完成 = " << here() << std::endl;
        if (nameTakenByCloudItem()) return;

        UncertainSave save;
        struct stat sized {};
        const std::wstring sizedAt = here();
        const int sizeError = services_.itemStatus(sizedAt, &sized);
        if (sizeError == ENOENT && here() == sizedAt) {  // removed during its upload, not moved
            LogStatement(INF) << L"上传期间本地已删除, 不保存: " << sizedAt << std::endl;
            forgetUncertainSave(path);
            return;
        }
        if (sizeError)
            throw std::filesystem::filesystem_error("file_size", widePath(sizedAt), std::error_code(sizeError, std::generic_category()));
        save.content.md5 = wideToUtf8(md5);
        save.content.objectName = objectName;
        save.content.size = static_cast<std::int64_t>(sized.st_size);
        save.uploaded = uploaded;
        save.savedAt = services_.currentTimeMillis();
        save.record = {{"name", name},
                       {"parentFolderId", wideToUtf8(parentId)},
                       {"extension", wideToUtf8(extension)},
                       {"fileSize", static_cast<std::uint64_t>(save.content.size)},
                       {"fileUrl", objectName},
                       {"fileUrlDir", services_.isImageFile(objectName) ? "image" : "attachment"},
                       {"fileMd5", save.content.md5},
                       {"createTime", save.savedAt},
                       {"lastModified", save.savedAt},
                       {"status", 0}};
        send(std::move(save), false);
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
        const nlohmann::json body = {{"cloudId", wideToUtf8(cloudId)},
                                     {"parentFolderId", wideToUtf8(parentId)},
                                     {"name", wideToUtf8(lastComponent(path))}};
        CallFailure failure = CallFailure::None;
        const nlohmann::json result = task.isDirectory ? services_.saveFold(body, &failure) : services_.saveFile(body, &failure);
        if (!result.is_null()) {
            if (task.isDirectory)
                services_.UpdateDirPlaceholder(path, cloudId);
            else
                ContentVersions::instance().noteRenamed(wideToUtf8(cloudId));
            return;
        }
        LogStatement(ERR) << L"云端重命名失败: " << path << std::endl;
        if (failure == CallFailure::Transient) {
            retryLater(queue, task, failure, L"云端重命名失败");
            return;
        }
        if (queue.requeueForRetry(task, false)) return;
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
    const std::wstring path = queue.currentPath(task);
    auto here = [&] { return queue.currentPath(task); };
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
        if (!stillInCloud(services_, cloudId, parentId, detail, failure)) {
            // The cloud no longer has the item: the local content is saved as a new one.
            LogStatement(INF) << L"云端已没有此项目，作为新项目上传: " << path << std::endl;
            services_.dropIdentity(path);
            if (auto add = makeSyncTask(SyncTaskKind::Add, path, false)) queue.enqueue(*add);
            return;
        }
        // The cloud's version is still the one the local edit started from, or a conflict.
        const std::int64_t cloudSize = detail.value("fileSize", std::int64_t{-1});
        const std::int64_t cloudModified = detail.value("lastModified", std::int64_t{-1});
        bool changedInCloud =
            item->syncedModifiedNs
                ? (cloudSize != *item->syncedSize || cloudModified != *item->syncedModifiedNs / 1000000)
                : cloudModified > item->modifiedNs / 1000000;  // unknown start: a save after the edit
        // A time that only this client's rename stamped: the object name is still the one the
        // local edit started from.
        const std::optional<std::string> version = ContentVersions::instance().version(cloudId);
        if (changedInCloud && item->syncedSize && cloudSize == *item->syncedSize && version &&
            ContentVersions::instance().renamedHere(cloudId) && detail.value("fileUrl", std::string()) == *version)
            changedInCloud = false;
        // No start known (a file changed while its creating save was on its way), and the
        // cloud still holds the version this client saved or fetched last: nobody saved since.
        if (changedInCloud && !item->syncedModifiedNs && version && detail.value("fileUrl", std::string()) == *version)
            changedInCloud = false;
        if (changedInCloud) {
            keepAsConflictCopy(path);
            return;
        }

        const std::wstring extension = fileExtension(path);
        const std::int64_t now = services_.currentTimeMillis();
        const std::wstring md5 = services_.fileMd5Hex(here());
        const std::string objectName = wideToUtf8(md5 + L"_" + std::to_wstring(now) + extension);
        const nlohmann::json upload = services_.getUploadUrl(objectName, &failure);
        const nlohmann::json& urlValue = requireResult(upload, failure, "getUploadUrl").at("url");
        if (!urlValue.is_string()) throw std::runtime_error(std::string("type must be string, but is ") + urlValue.type_name());
        const std::string url = urlValue.get<std::string>();
        LogStatementA(INF) << "upload url = " << urlWithoutQuery(url) << std::endl;
        services_.uploadFile(here(), url);
        LogStatement(INF) << L"上传完成 = " << here() << std::endl;

        // The service saves without comparing versions: the details are read again right
        // before the save, so that a version another device saved during the upload is not
        // replaced.
        const nlohmann::json before = services_.getCloudBookDetail(cloudId, &failure);
        const bool stillThere = stillInCloud(services_, cloudId, parentId, before, failure);
        // A listing that met the new version meanwhile has moved the local content to a
        // conflict copy already (another file is at the name now): nothing is left to save.
        auto movedAside = [&] {
            const std::optional<LocalItem> now = services_.localItem(here());
            return !now || now->inode != item->inode || now->cloudId != item->cloudId;
        };
        if (movedAside()) return;
        if (!stillThere) {
            LogStatement(INF) << L"云端已没有此项目，作为新项目上传: " << here() << std::endl;
            services_.dropIdentity(here());
            if (auto add = makeSyncTask(SyncTaskKind::Add, here(), false)) queue.enqueue(*add);
            return;
        }
        if (!sameCloudVersion(before, detail)) {
            LogStatement(INF) << L"上传期间云端已有新版本: " << here() << std::endl;
            keepAsConflictCopy(here());
            return;
        }

        // Moved while it was uploaded: the version is saved under the name and in the folder
        // the file has now (when its folder is in the cloud; else its own rename follows).
        const std::wstring savedPath = here();
        const std::wstring savedParentId = services_.getPlaceholderCloudId(parentPath(savedPath));
        const bool moved = savedPath != path && !savedParentId.empty();
        const std::int64_t savedAt = services_.currentTimeMillis();
        nlohmann::json params;
        params["cloudId"] = cloudId;
        params["parentFolderId"] = wideToUtf8(moved ? savedParentId : parentId);
        params["name"] = wideToUtf8(lastComponent(moved ? savedPath : path));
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
        ContentVersions::instance().noteVersion(cloudId, objectName);
        ContentVersions::instance().forgetRenamed(cloudId);
        // A version another device saved just after this one replaced it: the local content
        // is kept as a conflict copy instead of being taken for the cloud's version.
        const nlohmann::json after = services_.getCloudBookDetail(cloudId, &failure);
        if (after.is_object() && after.value("status", 0) == 0 && after.value("fileUrl", std::string()) != objectName) {
            LogStatement(INF) << L"保存后云端已有新版本: " << here() << std::endl;
            if (!movedAside()) keepAsConflictCopy(here());
            return;
        }
        // Changed again while it was saved: the newer content is the next version.
        if (!services_.markSaved(here(), item->cloudId, savedAt, *item)) queueUpdateIfEdited(here());
        if (here() != (moved ? savedPath : path)) {
            // Moved after the save: the name it has now is pushed.
            std::optional<SyncTask> rename = makeMemoryOnlySyncTask(SyncTaskKind::Rename, here(), false);
            if (rename && rename->setCloudId(cloudId)) queue.enqueue(*rename);
        }
    } catch (const std::exception& e) {
        const std::wstring reason = utf8ToWide(e.what());
        LogStatement(ERR) << L"更新文件 异常: " << reason << std::endl;
        retryLater(queue, task, failureOf(e), reason);
    }
}

}  // namespace skyfold
