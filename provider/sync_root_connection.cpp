/*
 * Connects the provider's callback table to a sync root and lets each callback find the bindings
 * it runs with. A connection's callback context is its ProviderBindings, so callbacks of test
 * connections reach their own bindings, and processBindings covers a connection that carries no
 * context. connectSyncRoot and disconnectSyncRoot keep the key and the connected flag for the
 * process-wide connection; connectSyncRootWith keeps no state.
 */
#include "provider/sync_root_connection.h"

#include <atomic>
#include <ostream>
#include <stdexcept>

#include "log/log_statement.h"
#include "provider/change_notifications.h"
#include "provider/data_hydration.h"
#include "provider/fetch_placeholders.h"

namespace skyfold {
namespace {

// Open and close completions need no work.
void OnNotifyOpenClose(const CF_CALLBACK_INFO*, const CF_CALLBACK_PARAMETERS*) {}

// Written once by connectSyncRoot, read by disconnectSyncRoot (both on the entry point's thread).
CF_CONNECTION_KEY connectionKey = 0;
// Between a successful connectSyncRoot and disconnectSyncRoot; read by status reports.
std::atomic<bool> connected{false};

// The bindings of the process-wide connection; set by connectSyncRoot (entry point's thread)
// before any callback of that connection runs.
std::atomic<ProviderBindings*> processBindings{nullptr};

}  // namespace

// Each entry maps a callback type to its handler; the end marker closes the list.
const std::array<CF_CALLBACK_REGISTRATION, CF_CALLBACK_TYPE_COUNT + 1> CallbackTable = {{
    {CF_CALLBACK_TYPE_FETCH_DATA, OnFetchData},
    {CF_CALLBACK_TYPE_VALIDATE_DATA, OnValidateData},
    {CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, OnCancelFetchData},
    {CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS, OnFetchPlaceholders},
    {CF_CALLBACK_TYPE_CANCEL_FETCH_PLACEHOLDERS, OnCancelFetchPlaceholders},
    {CF_CALLBACK_TYPE_NOTIFY_FILE_OPEN_COMPLETION, OnNotifyOpenClose},
    {CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION, OnNotifyOpenClose},
    {CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE, OnNotifyDehydrate},
    {CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE_COMPLETION, OnNotifyDehydrateCompletion},
    {CF_CALLBACK_TYPE_NOTIFY_DELETE, OnNotifyDelete},
    {CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION, OnNotifyDeleteCompletion},
    {CF_CALLBACK_TYPE_NOTIFY_RENAME, OnNotifyRename},
    {CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION, OnNotifyRenameCompletion},
    CF_CALLBACK_REGISTRATION_END,
}};

ProviderBindings& bindingsOf(const CF_CALLBACK_INFO& info) {
    // connectSyncRootWith passes the bindings as context, so every connection made here is served
    // by this path.
    if (info.CallbackContext != nullptr) return *static_cast<ProviderBindings*>(info.CallbackContext);
    ProviderBindings* bindings = processBindings.load();
    // A callback that arrives before any bindings are stored is raised as a logic error instead of
    // dereferencing null.
    if (bindings == nullptr) throw std::logic_error("a provider callback without bindings");
    return *bindings;
}

HRESULT connectSyncRootWith(const std::wstring& syncRoot, ProviderBindings& bindings, CF_CONNECTION_KEY* key) {
    // The flags ask the filter to pass process info and the full file path with each callback.
    const HRESULT hr = CfConnectSyncRoot(syncRoot.c_str(), CallbackTable.data(), &bindings,
                                         CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO | CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH,
                                         key);
    if (hr != S_OK) {
        LogStatement(INF) << L"无法连接同步根, hr " << std::hex << static_cast<std::uint32_t>(hr) << std::endl;
    }
    return hr;
}

void connectSyncRoot(const std::wstring& syncRoot, ProviderBindings& bindings) {
    // Stored before connecting, because callbacks may start as soon as the connection exists.
    processBindings.store(&bindings);
    // connected becomes true only on S_OK; the key is written by the connect call itself.
    connected.store(connectSyncRootWith(syncRoot, bindings, &connectionKey) == S_OK);
}

bool syncRootConnected() { return connected.load(); }

void disconnectSyncRoot() {
    // Cleared first, so status reports stop claiming a connection while it is torn down.
    connected.store(false);
    LogStatement(INF) << L"正在关闭" << std::endl;
    // Uses the key that connectSyncRoot stored; a refusal is only logged.
    const HRESULT hr = CfDisconnectSyncRoot(connectionKey);
    if (hr != S_OK) {
        LogStatement(INF) << L"无法断开同步根, hr " << std::hex << static_cast<std::uint32_t>(hr) << std::endl;
    }
}

}  // namespace skyfold
