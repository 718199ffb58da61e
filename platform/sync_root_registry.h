// The registry of sync roots: the record a cloud storage provider registers for its sync
// root folder, kept as one file per sync root id under <data folder>/brivon/syncroots/.
// The cloud-files filter refuses to connect a folder that has no record here.
//
// Contract:
//  - Every function is thread-safe and safe between processes: a record is written to a
//    temporary file in the same folder, synced and renamed over the old one, so a reader
//    sees the old record or the new one, never a mix.
//  - The id is mapped to a file name that is made of letters, digits, '-', '_' and %XX
//    escapes only, so no id (with "/", "..", NUL or anything else) names a file outside
//    the registry folder. An empty id, or one whose escaped name is too long, is refused.
//  - Failures return false / nullopt and leave the HRESULT form of the cause (the errno
//    mapped to its Win32 code) in lastRegistryError() of the calling thread; success sets
//    it to S_OK. Nothing throws except std::bad_alloc.
//  - A record file that cannot be parsed is reported as ERROR_INVALID_DATA, never as a
//    partly filled record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32_error.h"

namespace skyfold {

// Values of the registration's policy properties, as the shell numbers them.
namespace SyncRootPolicy {
constexpr std::uint32_t HydrationPartial = 0;
constexpr std::uint32_t HydrationProgressive = 1;
constexpr std::uint32_t HydrationFull = 2;
constexpr std::uint32_t HydrationAlwaysFull = 3;
constexpr std::uint32_t HydrationModifierNone = 0;
constexpr std::uint32_t PopulationFull = 1;
constexpr std::uint32_t PopulationAlwaysFull = 2;
constexpr std::uint32_t InSyncFileCreationTime = 0x1;
constexpr std::uint32_t InSyncDirectoryCreationTime = 0x10;
constexpr std::uint32_t HardlinkNone = 0;
constexpr std::uint32_t HardlinkAllowed = 1;
}  // namespace SyncRootPolicy

// One custom item state declared with a registration (display name and numeric id).
struct SyncRootItemPropertyDefinition {
    std::wstring displayNameResource;
    std::int32_t id = 0;
    bool operator==(const SyncRootItemPropertyDefinition&) const = default;
};

struct SyncRootRecord {
    std::wstring id;                  // "<provider>!<uid>!<account>"
    std::filesystem::path path;       // the sync root folder
    std::wstring displayNameResource;
    std::wstring iconResource;
    std::uint32_t hydrationPolicy = SyncRootPolicy::HydrationPartial;
    std::uint32_t hydrationPolicyModifier = SyncRootPolicy::HydrationModifierNone;
    std::uint32_t populationPolicy = SyncRootPolicy::PopulationFull;
    std::uint32_t inSyncPolicy = 0;
    std::wstring version;
    bool showSiblingsAsGroup = false;
    std::uint32_t hardlinkPolicy = SyncRootPolicy::HardlinkNone;
    std::wstring recycleBinUri;
    std::string context;              // opaque bytes, stored exactly (no terminator added)
    std::vector<SyncRootItemPropertyDefinition> storageProviderItemPropertyDefinitions;
    bool operator==(const SyncRootRecord&) const = default;
};

// Creates or replaces the record of record.id. The path must be absolute.
bool registerSyncRoot(const SyncRootRecord& record);
// Removes the record of `id`; false (ERROR_FILE_NOT_FOUND) when there is none.
bool unregisterSyncRoot(const std::wstring& id);
std::optional<SyncRootRecord> findSyncRootById(const std::wstring& id);
// The record whose path names the same folder as `path`: compared after lexical
// normalisation (trailing separators ignored), then with the links in `path` resolved.
// Only `path` is looked at on disk, never the registered folders.
std::optional<SyncRootRecord> findSyncRootByPath(const std::filesystem::path& path);
// Every readable record; unreadable files are skipped. Order unspecified.
std::vector<SyncRootRecord> listSyncRoots();

// The folder holding the records (<data folder>/brivon/syncroots), nullopt without a data folder.
std::optional<std::filesystem::path> syncRootRegistryFolder();
// The file name a record of `id` is stored under; empty for an id that cannot be stored.
std::string syncRootFileName(const std::wstring& id);

// HRESULT of the calling thread's last registry call (S_OK after a success).
HRESULT lastRegistryError();

}  // namespace skyfold
