// Reconciliation of a folder's cloud listing with what the folder holds, by cloud identity,
// before the listing's new entries are made (OnFetchPlaceholders):
//  - an item the cloud names differently in this folder is renamed (a local rename of it
//    still waiting to be pushed, a Rename task, wins);
//  - an item the listing no longer holds (deleted, or moved to another folder): a dehydrated
//    placeholder is removed; an in-sync one with local content goes to the trash (it is the
//    cloud's last version); one with local changes keeps its content, loses its identity and
//    is uploaded as a new item (a folder: when anything below it has local changes);
//  - a file in sync whose size or "lastModified" differs takes the new size and time, and a
//    hydrated one is dehydrated, so the next open reads the new version;
//  - a file with local changes whose cloud version changed since the changes began, and an
//    ordinary local file (no identity) with a name the cloud holds, move to a conflict copy
//    uploaded as a new item; the cloud's item then takes the name. The user is told.
// Nothing with content that only this device holds is removed or overwritten. Cloud items
// changed locally since the listing was asked for are left for the next listing. No request
// is made.
//
// Runs on a callback thread; works in the filter's store (never through the mount).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "cloud/cloud_item.h"

namespace skyfold {

struct ProviderBindings;

struct ReconciledNames {
    // Names the folder holds after reconciliation.
    std::unordered_set<std::string> present;
    // Listed names that get no entry this time (their local item is left as it is).
    std::unordered_set<std::string> passedOver;
};

// `items` are the listing's entries; `present` what the folder held before; `askedAtNs`
// when the listing was asked for (real-time clock, nanoseconds). In the sync root itself
// (`topLevel`) nothing is removed: its folders are the cloud's own.
ReconciledNames reconcileListing(ProviderBindings& bindings, const std::filesystem::path& folder,
                                 const std::vector<CloudItem>& items, std::unordered_set<std::string> present,
                                 std::int64_t askedAtNs, bool topLevel = false);

}  // namespace skyfold
