// Add and delete tasks: what the task worker sends to the cloud for each.
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "log/log_statement.h"
#include "platform/text.h"
#include "sync/document_types.h"
#include "sync/sync_engine.h"
#include "sync/wide_path.h"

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

std::string withoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

bool isEmptyResult(const nlohmann::json& result) {
    return result.is_null() || ((result.is_object() || result.is_array() || result.is_string()) && result.empty());
}

}  // namespace

TaskQueue::Processors SyncEngine::processors() {
    return {[this](TaskQueue& q, SyncTask& t) { processAddTask(q, t); },
            [this](TaskQueue& q, SyncTask& t) { processDeleteTask(q, t); }};
}

void SyncEngine::processAddTask(TaskQueue& queue, SyncTask& task) {
    const auto offMount = services_.keepThreadOffMount();
    const std::wstring path = task.pathText();
    const std::wstring parent = parentPath(path);
    const bool parentIsPlaceholder = services_.isPlaceholder(parent);
    const std::wstring parentId = parentIsPlaceholder ? services_.getPlaceholderCloudId(parent) : std::wstring();
    LogStatement(INF) << L"Processing add task: " << path << L",parentId=" << parentId << std::endl;
    try {
        std::error_code ec;
        const std::filesystem::path own = services_.ownAccessPath(path);
        const auto status = std::filesystem::symlink_status(own, ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            throw std::filesystem::filesystem_error("status", widePath(path), ec);
        if (!std::filesystem::exists(status)) return;  // gone meanwhile: nothing to create
        if (parentId.empty()) {
            // A parent that is a placeholder without identity is a folder whose own add task
            // has not succeeded yet: try again after it. A parent that is no placeholder at
            // all is not ours to upload into.
            if (parentIsPlaceholder) {
                LogStatement(INF) << L"父文件夹尚未上传，稍后重试: " << path << std::endl;
                queue.requeueForRetry(task);
            }
            return;
        }
        const std::string name = wideToUtf8(lastComponent(path));
        if (task.isDirectory) {
            nlohmann::json params;
            params["name"] = name;
            params["parentFolderId"] = wideToUtf8(parentId);
            params["createTime"] = services_.currentTimeMillis();
            params["lastModified"] = services_.currentTimeMillis();
            params["status"] = 0;
            const nlohmann::json result = services_.saveFold(params);
            const std::wstring cloudId = utf8ToWide(result.at("cloudId").get<std::string>());
            LogStatement(INF) << L"save folder" << cloudId << std::endl;
            services_.setPlaceholderIdentity(path, cloudId);
            return;
        }

        const std::wstring extension = fileExtension(path);
        const std::int64_t now = services_.currentTimeMillis();
        const std::wstring md5 = services_.fileMd5Hex(path);
        const std::string objectName = wideToUtf8(md5 + L"_" + std::to_wstring(now) + extension);
        const nlohmann::json upload = services_.getUploadUrl(objectName);
        const nlohmann::json& urlValue = upload.at("url");
        if (!urlValue.is_string()) throw std::runtime_error(std::string("type must be string, but is ") + urlValue.type_name());
        const std::string url = urlValue.get<std::string>();
        LogStatementA(INF) << "upload url = " << withoutQuery(url) << std::endl;
        services_.uploadFile(path, url);
        LogStatement(INF) << L"上传完成 = " << path << std::endl;

        const std::string uploadKind = services_.isImageFile(objectName) ? "image" : "attachment";
        nlohmann::json params;
        params["name"] = name;
        params["parentFolderId"] = wideToUtf8(parentId);
        params["extension"] = wideToUtf8(extension);
        params["fileSize"] = static_cast<std::uint64_t>(std::filesystem::file_size(own));
        params["fileUrl"] = objectName;
        params["fileUrlDir"] = uploadKind;
        params["fileMd5"] = wideToUtf8(md5);
        params["createTime"] = services_.currentTimeMillis();
        params["lastModified"] = services_.currentTimeMillis();
        params["status"] = 0;
        const nlohmann::json result = services_.saveFile(params);
        const std::wstring cloudId = utf8ToWide(result.at("cloudId").get<std::string>());
        LogStatement(INF) << L"save file:" << cloudId << std::endl;
        services_.setPlaceholderIdentity(path, cloudId);
    } catch (const std::exception& e) {
        LogStatement(ERR) << L"创建文件 异常: " << utf8ToWide(e.what()) << std::endl;
        queue.requeueForRetry(task);
    }
}

void SyncEngine::processDeleteTask(TaskQueue& queue, SyncTask& task) {
    const auto offMount = services_.keepThreadOffMount();
    const std::wstring path = task.pathText();
    LogStatement(INF) << L"Processing delete task: " << path << std::endl;
    if (task.cloudIdText().empty()) {
        // Reloaded from the task file, which keeps no ids: a request with an empty id would
        // name no item. The item reappears from the cloud at the next listing.
        LogStatement(ERR) << L"删除任务没有云端id，已丢弃: " << path << std::endl;
        return;
    }
    try {
        nlohmann::json params;
        params["cloudId"] = task.cloudIdText();
        params["parentFolderId"] = task.parentFolderIdText();
        params["status"] = 1;
        const nlohmann::json result = task.isDirectory ? services_.saveFold(params) : services_.saveFile(params);
        if (!isEmptyResult(result)) return;
        LogStatement(ERR) << L"云端删除失败: " << path << std::endl;
        queue.requeueForRetry(task);
    } catch (const std::exception& e) {
        LogStatement(ERR) << L"删除文件 异常: " << utf8ToWide(e.what()) << std::endl;
        queue.requeueForRetry(task);
    }
}

}  // namespace skyfold
