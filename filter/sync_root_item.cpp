#include "filter/sync_root_item.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "filter/cloud_files.h"
#include "filter/placeholder_state.h"
#include "platform/text.h"

namespace skyfold {

int readSyncRootItem(const std::filesystem::path& path, SyncRootItem* item) {
    if (item == nullptr) return EINVAL;
    const auto store = syncRootStorePath(path);
    if (!store) return ENXIO;
    *item = SyncRootItem{};
    if (::lstat(store->c_str(), &item->status) != 0) return errno;
    const StateRead state = readStateAt(store->string());
    if (state.error) return state.error;
    if (!state.present || !state.state.placeholder) return 0;
    item->placeholder = true;
    item->inSync = state.state.inSync;
    item->hydrated = state.state.hydrated;
    item->partlyLocal = !state.state.hydrated && !state.state.localRanges.empty();
    item->pinned = state.state.pin == PinState::Pinned;
    if (state.state.hasCloudIdentity()) {
        const std::string& bytes = state.state.identity;
        std::wstring id = decodeUtf16le(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size() / 2);
        const std::size_t nul = id.find(L'\0');
        if (nul != std::wstring::npos) id.resize(nul);
        item->cloudId = std::move(id);
    }
    if (!item->inSync && item->isFile()) {
        if (auto synced = readSyncedVersionAt(store->string())) {
            item->syncedSize = synced->size;
            item->syncedModifiedNs = synced->modifiedNs;
        }
    }
    return 0;
}

int setSyncRootItemModified(const std::filesystem::path& path, std::int64_t modifiedNs) {
    const auto store = syncRootStorePath(path);
    if (!store) return ENXIO;
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = modifiedNs / 1000000000;
    times[1].tv_nsec = modifiedNs % 1000000000;
    if (::utimensat(AT_FDCWD, store->c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    syncRootItemChangedInStore(path);
    return 0;
}

}  // namespace skyfold
