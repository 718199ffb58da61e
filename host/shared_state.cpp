/*
 * Keeps the process-wide stop flag, sync root path, transfer gate and activity record. Each object
 * is allocated on first use and never deleted, so references to it stay valid through static
 * destruction.
 */
#include "host/shared_state.h"

namespace skyfold {

std::atomic<bool> stopRequested{false};

namespace {
std::wstring& syncRootStorage() {
    static auto* path = new std::wstring();
    return *path;
}
}  // namespace

const std::wstring& syncRootPath() { return syncRootStorage(); }
void setSyncRootPath(std::wstring path) { syncRootStorage() = std::move(path); }

TransferGate& processTransferGate() {
    static auto* gate = new TransferGate();
    return *gate;
}

SyncActivity& processActivity() {
    static auto* activity = new SyncActivity();
    return *activity;
}

}  // namespace skyfold
