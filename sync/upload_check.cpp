// Upload eligibility of a finished copy, and the notification that tells the user why a file
// was refused.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "log/log_statement.h"
#include "platform/text.h"
#include "core/document_types.h"
#include "sync/sync_engine.h"
#include "core/trash.h"
#include "core/wide_path.h"

namespace skyfold {
namespace {

// The notification text holds at most 255 UTF-16 code units; a surrogate pair is never split.
constexpr std::size_t MaxNotificationUnits = 255;

std::wstring fitNotification(const std::wstring& text) {
    std::size_t units = 0;
    std::size_t chars = 0;
    for (; chars < text.size(); ++chars) {
        const std::size_t width = static_cast<std::uint32_t>(text[chars]) > 0xFFFF ? 2 : 1;
        if (units + width > MaxNotificationUnits) break;
        units += width;
    }
    return text.substr(0, chars);
}

}  // namespace

void SyncEngine::showTrayMessage(const std::wstring& text) { services_.showNotification(fitNotification(text)); }

void SyncEngine::reportPathTooLong(const std::wstring& wpath) {
    LogStatement(ERR) << L"路径过长，无法上传: " << wpath << std::endl;
    // The end of the path names the item: when the whole does not fit, its beginning goes.
    const std::wstring lead = L"路径过长，无法上传: ";
    const std::size_t room = MaxNotificationUnits - lead.size() - 1;
    std::wstring shown = wpath;
    if (shown.size() > room) {
        std::size_t from = shown.size() - room;
        // A character outside the first plane counts twice: never start in the middle of one.
        std::size_t units = 0;
        for (std::size_t i = from; i < shown.size(); ++i) units += static_cast<std::uint32_t>(shown[i]) > 0xFFFF ? 2 : 1;
        while (units > room && from < shown.size()) units -= static_cast<std::uint32_t>(shown[from++]) > 0xFFFF ? 2 : 1;
        shown = L"…" + shown.substr(from);
    }
    showTrayMessage(lead + shown);
}

void SyncEngine::removeRefusedFile(const std::wstring& wpath) {
    // Refused files go to the user's trash rather than being destroyed.
    std::error_code ec;
    if (services_.trashItem(wpath, trashFolder_, ec)) {
        LogStatement(INF) << L"删除文件成功: " << wpath << std::endl;
        return;
    }
    LogStatement(ERR) << L"删除文件失败: " << wpath << L" 错误代码: " << ec.value() << std::endl;
}

void SyncEngine::holdForStorage(const std::wstring& wpath, std::int64_t remaining) {
    bool tell = false;
    {
        MutexLock lock(pendingMu_);
        storageWait_.insert(wpath);
        tell = !storageNoticeShown_;
        storageNoticeShown_ = true;
    }
    if (!tell) return;
    LogStatement(ERR) << L"获取剩余空间失败，无法上传文件: " << remaining << std::endl;
    showTrayMessage(L"获取剩余空间失败，无法上传文件");
}

bool SyncEngine::waitingForStorage() const {
    MutexLock lock(pendingMu_);
    return storageNoticeShown_;
}

std::vector<std::wstring> SyncEngine::filesWaitingForStorage() const {
    MutexLock lock(pendingMu_);
    return {storageWait_.begin(), storageWait_.end()};
}

void SyncEngine::recheckStorageWaiters() {
    {
        MutexLock lock(pendingMu_);
        if (storageWait_.empty()) return;
    }
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t answers = services_.serviceAnswers();
    if (services_.remainingStorage() < 0) {
        // Asked again after a growing pause, or at once when the service answered elsewhere
        // or its address accepts connections again.
        if (now < nextStorageProbe_ && answers == answersAtStorageProbe_ && !storageReturn_.cameBack(services_))
            return;
        services_.residueUserStorage();
        answersAtStorageProbe_ = services_.serviceAnswers();
        if (services_.remainingStorage() < 0) {
            nextStorageProbe_ = now + storagePause_;
            storagePause_ = std::min(storagePause_ * 2, timings_.longestServicePause);
            return;
        }
    }
    storagePause_ = timings_.firstServicePause;
    storageReturn_.reset();
    std::vector<std::wstring> waiting;
    {
        MutexLock lock(pendingMu_);
        waiting.assign(storageWait_.begin(), storageWait_.end());
        storageWait_.clear();
        storageNoticeShown_ = false;
    }
    for (const std::wstring& path : waiting) {
        try {
            checkAndQueueUpload(path);
        } catch (const std::exception& e) {
            LogStatement(ERR) << L"checkAndQueueUpload 异常: " << path << L" " << utf8ToWide(e.what()) << std::endl;
        }
    }
}

void SyncEngine::checkAndQueueUpload(const std::wstring& wpath) {
    struct stat status{};
    const int statusError = services_.itemStatus(wpath, &status);
    if (statusError != 0 && statusError != ENOENT)
        throw std::filesystem::filesystem_error("status", widePath(wpath), std::error_code(statusError, std::generic_category()));
    const bool exists = statusError == 0;
    const bool isDirectory = exists && S_ISDIR(status.st_mode);

    if (!isDirectory) {
        if (services_.remainingStorage() < 0 && waitingForStorage()) {
            // The service is known to be away: the file joins the others without asking again.
            holdForStorage(wpath, services_.remainingStorage());
            return;
        }
        if (services_.remainingStorage() <= 0) {
            services_.residueUserStorage();
            const std::int64_t remaining = services_.remainingStorage();
            if (remaining < 0) {
                // Not knowing is not "no": the file stays where it is and is checked again
                // once the service answers. The user hears of it once per outage.
                holdForStorage(wpath, remaining);
                return;
            }
            if (remaining == 0) {
                LogStatement(ERR) << L"剩余空间不够，无法上传文件: " << remaining << std::endl;
                showTrayMessage(L"剩余空间不够，无法上传文件");
                removeRefusedFile(wpath);
                return;
            }
        }
        // Only regular files carry content the library can take; a link is refused as such.
        const std::wstring extension = lowerFileExtension(wpath);
        const bool regular = !exists || S_ISREG(status.st_mode);
        if (!regular || !isDocumentType(wpath)) {
            LogStatement(INF) << L"禁止在本地创建文件类型: " << extension << L" 路径: " << wpath << std::endl;
            showTrayMessage(L"禁止添加文件类型: " + extension);
            removeRefusedFile(wpath);
            return;
        }
    }
    struct stat now{};
    if (services_.itemStatus(wpath, &now) != 0) {
        LogStatement(ERR) << L"文件不存在，无法上传: " << wpath << std::endl;
        return;
    }
    auto task = makeSyncTask(SyncTaskKind::Add, wpath, isDirectory);
    if (!task) {
        reportPathTooLong(wpath);
        return;
    }
    MutexLock lock(pendingMu_);
    // A file reaches this check once per way that tells it is complete (its writer's close,
    // the stable write time, the storage figure): the first one queues it. A placeholder
    // without identity found at start is queued again here once.
    if (!isDirectory && services_.isPlaceholder(wpath) && requeuedAtStart_.erase(wpath) == 0) return;
    pendingCopies_.erase(wpath);
    services_.ConvertToPlaceholder(wpath, L"");
    LogStatement(INF) << L"上传文件: " << wpath << std::endl;
    queue_.enqueue(*task);
}

}  // namespace skyfold
