/*
 * Fills a SyncRootItem from the store of the filter that owns the path. It reads the item's status
 * first, then its placeholder record, and for files out of sync, the synced version kept when they
 * left sync. The second function sets an item's modification time in the store and then drops what
 * the filter cached about it.
 */
#include "filter/sync_root_item.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "filter/cloud_filter.h"
#include "filter/cloud_files.h"
#include "filter/placeholder_state.h"
#include "platform/text.h"

namespace skyfold {

int readSyncRootItem(const std::filesystem::path& path, SyncRootItem* item) {
    if (item == nullptr) return EINVAL;
    std::string rel;
    auto filter = filterForPath(path, &rel);
    if (!filter) return ENXIO;
    ItemStore& store = filter->store();
    *item = SyncRootItem{};
    if (int err = store.status(rel, &item->status)) return err;
    const StateRead state = store.readRecord(rel);
    if (state.error) return state.error;
    // A missing record, or a record that is only a pin, leaves an ordinary item with just its
    // status filled.
    if (!state.present || !state.state.placeholder) return 0;
    item->placeholder = true;
    item->inSync = state.state.inSync;
    item->hydrated = state.state.hydrated;
    item->partlyLocal = !state.state.hydrated && !state.state.localRanges.empty();
    item->pinned = state.state.pin == PinState::Pinned;
    if (state.state.hasCloudIdentity()) {
        const std::string& bytes = state.state.identity;
        // The bytes are read as UTF-16LE units; an odd trailing byte is ignored.
        std::wstring id = decodeUtf16le(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size() / 2);
        const std::size_t nul = id.find(L'\0');
        // The text stops at the first NUL, which drops the terminator the identity is stored with.
        if (nul != std::wstring::npos) id.resize(nul);
        item->cloudId = std::move(id);
    }
    if (!item->inSync && item->isFile()) {
        if (auto synced = store.syncedVersion(rel)) {
            item->syncedSize = synced->size;
            item->syncedModifiedNs = synced->modifiedNs;
        }
    }
    return 0;
}

int setSyncRootItemModified(const std::filesystem::path& path, std::int64_t modifiedNs) {
    std::string rel;
    auto filter = filterForPath(path, &rel);
    if (!filter) return ENXIO;
    // Splits nanoseconds: 1500000000 becomes {1 s, 500000000 ns}.
    const timespec modified{static_cast<time_t>(modifiedNs / 1000000000), static_cast<long>(modifiedNs % 1000000000)};
    if (int err = filter->store().setModified(rel, modified)) return err;
    // Runs only after the store accepted the change.
    filter->forgetCached(rel);
    return 0;
}

}  // namespace skyfold
