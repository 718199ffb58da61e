// The few process-wide values of the client, owned by the host. Lower layers never include
// this header: the host hands each value down by reference (the stop flag and the sync
// root's path to the sync engine and the shell, the activity to the provider's bindings and
// the engine). Each is written as stated and read without a lock.
#pragma once

#include <atomic>
#include <string>

#include "core/sync_activity.h"
#include "core/transfer_gate.h"
#include "core/sync_root.h"

namespace skyfold {

// Set once to request shut-down (command socket, signals, start-up failure); never reset.
extern std::atomic<bool> stopRequested;

// The sync root, $HOME/BrivonDrive. Written once during start-up before any other thread
// reads it (setSyncRootPath), then only read.
const std::wstring& syncRootPath();
void setSyncRootPath(std::wstring path);

// The process's activity bits (busyFlags), shared by the periodic refresh, the listings and
// the hydrations; lives until the process ends.
SyncActivity& processActivity();

// The user's pause and the bandwidth limits (host/transfer_settings.h), obeyed by the task
// queue and every transfer; lives until the process ends.
TransferGate& processTransferGate();

}  // namespace skyfold
