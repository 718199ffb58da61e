// Registration of the sync root with the shell: the record that names the folder, fixes how
// placeholders are hydrated and populated, and carries the context blob. On Linux the record
// goes to the project's sync root registry (platform/sync_root_registry.h), which the
// cloud-files filter consults before it mounts.
//
// Contract: RegisterSyncRoot and UnregisterSyncRoot run on the entry point's thread, never
// throw, and print a failure ("Could not register the sync root, hr %08x") instead of
// reporting it. MakeSyncRootId and the helpers are reentrant.
#pragma once

#include <string>
#include <vector>

#include "platform/sync_root_registry.h"

namespace skyfold {

// "TestStorageProvider!<uid in decimal>!TestAccount1"; the same for register and unregister.
std::wstring MakeSyncRootId();
// The user the sync root belongs to (the effective uid): Linux's form of the token user.
unsigned ReadUserSid();
// Appends one custom item state (display name and id) to a registration's definitions.
void DeclareCustomState(std::vector<SyncRootItemPropertyDefinition>& definitions, const std::wstring& displayName,
                        int id);

// The product page address stored as the recycle-bin address: SKYFOLD_PRODUCT_URL when set,
// else the default product page.
std::wstring productPageAddress();
// The registration record for `syncRoot` as RegisterSyncRoot stores it.
SyncRootRecord makeSyncRootRecord(const std::wstring& syncRoot);

// Registers `root`, the sync root (which must be an existing folder), then waits 1 s so the
// registration has settled before the callbacks are connected.
void RegisterSyncRoot(const std::wstring& root);
void UnregisterSyncRoot();

}  // namespace skyfold
