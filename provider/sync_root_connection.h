// The connection of the provider's callbacks to the sync root. connectSyncRoot mounts the
// cloud-files filter on the sync root the host names, with the CallbackTable; from then on
// the callbacks run on the filter's threads until disconnectSyncRoot. Both are called once,
// by the entry point, and report failures only in the log.
//
// The process-wide connection (connectSyncRoot) binds what the host hands it (the
// process-wide cloud client, task queue and activity). connectSyncRootWith connects a given
// folder with given bindings and returns the key: tests and benchmarks use it. Bindings
// must outlive their connection.
#pragma once

#include <array>
#include <string>

#include "filter/cloud_files.h"
#include "provider/provider_bindings.h"

namespace skyfold {

// Every callback type up to the rename completion, in the filter's order, then the end marker.
extern const std::array<CF_CALLBACK_REGISTRATION, CF_CALLBACK_TYPE_COUNT + 1> CallbackTable;

void connectSyncRoot(const std::wstring& syncRoot, ProviderBindings& bindings);
void disconnectSyncRoot();
// True from a successful connectSyncRoot until disconnectSyncRoot; any thread.
bool syncRootConnected();

// CfConnectSyncRoot of `syncRoot` with the table and `bindings` as callback context; logs a
// failure as connectSyncRoot does. Returns the HRESULT; the key is written on success.
HRESULT connectSyncRootWith(const std::wstring& syncRoot, ProviderBindings& bindings, CF_CONNECTION_KEY* key);

}  // namespace skyfold
