#include "provider/fetch_placeholders.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/cloud_api.h"
#include "cloud/cloud_item.h"
#include "cloud/listing_reader.h"
#include "core/conflict_copy.h"
#include "core/content_versions.h"
#include "core/sync_task.h"
#include "log/log_statement.h"
#include "platform/text.h"
#include "provider/item_status.h"
#include "provider/listing_reconciliation.h"
#include "provider/placeholder_batch.h"
#include "provider/placeholder_identity.h"
#include "provider/placeholder_info.h"
#include "provider/placeholders.h"
#include "provider/provider_bindings.h"

namespace skyfold {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t MaxNameBytes = 255;

// Whether the existing item at `path` is to be converted (an ordinary item, or a placeholder
// whose short identity reads in full) rather than listed again.
bool shouldConvert(const fs::path& path) {
    const BasicPlaceholderInfo info = readBasicPlaceholderInfo(path, 0, CF_PLACEHOLDER_BASIC_INFO_FIXED_SIZE + 4);
    if (!info.opened) return true;
    if (info.result == S_OK) return true;
    return info.identityLength == 0;
}

bool isFolderItem(const fs::path& path) {
    struct stat st {};
    return itemStatus(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Items that share a name in the listing are shown under names apart (core/conflict_copy.h):
// the listed name of each one that is not the first becomes its conflict-copy name. Returns
// those items' cloud ids and the names they are shown under.
std::vector<std::pair<std::string, std::string>> showNamesApart(std::vector<CloudItem>& items) {
    std::vector<std::pair<std::string, std::string>> apart;
    std::unordered_set<std::string> seen;
    bool shared = false;
    for (const CloudItem& item : items) shared = !seen.insert(item.name).second || shared;
    if (!shared) return apart;
    std::vector<ListedName> listed;
    listed.reserve(items.size());
    for (const CloudItem& item : items)
        listed.push_back({item.name, item.cloudId, item.createTime.value_or(item.lastModified.value_or(-1))});
    const std::vector<std::string> shown = namesApart(listed);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (shown[i] == items[i].name) continue;
        LogStatementA(INF) << "云端同名项目, 显示为: " << items[i].name << " -> " << shown[i] << " (" << items[i].cloudId << ")"
                           << std::endl;
        items[i].name = shown[i];
        apart.emplace_back(items[i].cloudId, shown[i]);
    }
    return apart;
}

// An item this client made that is shown apart because another device's item took its name
// first: the shown name is pushed to the cloud (a Rename task), so that every device sees it
// so without asking. Another device's item is never changed.
void renameOwnDuplicates(ProviderBindings& bindings, const fs::path& folder,
                         const std::vector<std::pair<std::string, std::string>>& apart) {
    std::optional<std::vector<SyncTask>> pending;
    for (const auto& [cloudId, shown] : apart) {
        if (!ContentVersions::instance().createdHere(cloudId)) continue;
        const std::wstring path = utf8ToWide((folder / shown).string());
        if (wideToUtf8(getPlaceholderCloudId(path)) != cloudId) continue;  // not moved there (yet)
        if (!pending) pending = bindings.tasks.pendingTasks();
        const bool queued = std::any_of(pending->begin(), pending->end(), [&](const SyncTask& task) {
            return task.kind == static_cast<std::uint8_t>(SyncTaskKind::Rename) && task.pathText() == path;
        });
        if (queued) continue;
        std::optional<SyncTask> task = makeMemoryOnlySyncTask(SyncTaskKind::Rename, path, isFolderItem(folder / shown));
        if (!task || !task->setCloudId(cloudId)) continue;
        LogStatementA(INF) << "本机保存的同名项目改名: " << (folder / shown).string() << std::endl;
        bindings.tasks.enqueue(*task);
        pending->push_back(*task);
    }
}

// Listings of at least this many entries hand their memory back once answered.
constexpr std::size_t LargeListing = 256;

// Fills the batch from the listing; conversions happen on the way. Throws on an element of
// the wrong shape, a status query that fails, or anything the cloud client raises.
// Returns false when the listing is unusable (logged).
bool collect(const CF_CALLBACK_INFO& info, const std::wstring& dirId, PlaceholderBatch& batch) {
    timespec asked {};
    ::clock_gettime(CLOCK_REALTIME, &asked);
    // The entries come as CloudItems read straight from the reply: the listing is never held
    // as JSON, and they are freed before the answer is given.
    ListedItems listed;
    const nlohmann::json listing = bindingsOf(info).service().listFolder(wideToUtf8(dirId), listed);
    if (!listing.is_object() || !listing.contains("list") || !listing["list"].is_array()) {
        LogStatementA(ERR) << "服务异常:" << listing.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                           << std::endl;
        return false;
    }
    // An element of the wrong shape ends the listing before anything changes.
    if (!listed.malformed.empty()) throw std::runtime_error(listed.malformed);
    const std::vector<std::pair<std::string, std::string>> apart = showNamesApart(listed.items);
    const std::vector<CloudItem>& items = listed.items;
    const fs::path folder(wideToUtf8(callbackFullPath(info)));
    // What the folder holds already, read once from the store (a query through the mount
    // would wait on the kernel behind the program whose lookup raised this listing). When the
    // folder cannot be read that way, each name is asked for on its own.
    std::vector<std::string> present;
    const bool haveNames = listSyncRootFolder(folder, &present) == 0;
    // What the folder holds is brought in line with the listing first (renames, removals,
    // conflict copies); the entries below then make what is still missing.
    ReconciledNames names;
    if (haveNames) {
        names = reconcileListing(bindingsOf(info), folder, items,
                                 std::unordered_set<std::string>(present.begin(), present.end()),
                                 static_cast<std::int64_t>(asked.tv_sec) * 1000000000 + asked.tv_nsec,
                                 dirId == TopLevelCloudId);
    }
    const std::unordered_set<std::string>& existing = names.present;
    if (haveNames) renameOwnDuplicates(bindingsOf(info), folder, apart);
    batch.reserve(items.size());
    for (const CloudItem& item : items) {
        if (!isSinglePathComponent(item.name)) {
            LogStatementA(ERR) << "跳过无效名称, cloudId:" << item.cloudId << std::endl;
            continue;
        }
        if (names.passedOver.count(item.name)) continue;
        bool exists = haveNames && existing.count(item.name) != 0;
        const fs::path local = exists || !haveNames ? folder / item.name : fs::path();
        if (!haveNames) {
            struct stat st {};
            const int err = itemStatus(local, &st);
            if (err != 0 && err != ENOENT && err != ENOTDIR && err != EACCES) {
                throw fs::filesystem_error("exists", local, std::error_code(err, std::generic_category()));
            }
            exists = err == 0 || err == EACCES;
        }
        if (!exists || !shouldConvert(local)) {
            batch.add(item);
        } else if (isFolderItem(local)) {
            // A local folder of the same name becomes the cloud's; its contents meet the
            // cloud's when it is listed. Local file content never takes another item's identity.
            ConvertToPlaceholder(utf8ToWide(local.string()), utf8ToWide(item.cloudId));
        }
    }
    return true;
}

}  // namespace

bool isSinglePathComponent(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > MaxNameBytes) return false;
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

void OnFetchPlaceholders(const CF_CALLBACK_INFO* callbackInfo, const CF_CALLBACK_PARAMETERS*) {
    const CF_CALLBACK_INFO& info = *callbackInfo;
    try {
        LogStatement(INF) << L"OnFetchPlaceholders 被调用" << std::endl;
        const std::wstring dirId = callbackCloudId(info, TopLevelCloudId);
        LogStatement(INF) << L"进入路径: " << (info.NormalizedPath ? info.NormalizedPath : L"") << L"dirId："
                          << dirId << std::endl;
        std::size_t entries = 0;
        {
            PlaceholderBatch batch;
            const bool usable = dirId.empty() || collect(info, dirId, batch);
            // A folder is marked populated only by an answer built from a usable listing.
            answerListing(info, batch, STATUS_SUCCESS,
                   usable ? CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION : 0);
            entries = batch.size();
        }
        bindingsOf(info).activity.listingAnswered();
        // A large listing's reply, records and names are freed now: the heap gives the pages
        // back instead of keeping the process at its peak size.
        if (entries >= LargeListing) ::malloc_trim(0);
        return;
    } catch (const std::exception& e) {
        LogStatementA(ERR) << "OnFetchPlaceholders 异常: " << e.what() << std::endl;
    } catch (...) {
        LogStatementA(ERR) << "OnFetchPlaceholders 未知异常" << std::endl;
    }
    // The listing failed part-way: the program's request fails now instead of waiting for the
    // filter's time-out, and the folder keeps its on-demand population.
    try {
        PlaceholderBatch none;
        answerListing(info, none, STATUS_UNSUCCESSFUL, 0);
    } catch (...) {
    }
}

void OnCancelFetchPlaceholders(const CF_CALLBACK_INFO*, const CF_CALLBACK_PARAMETERS*) {
    LogStatement(INF) << L"OnCancelFetchPlaceholders 被调用" << std::endl;
}

}  // namespace skyfold
