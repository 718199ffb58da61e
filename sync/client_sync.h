// The sync engine as the client runs it: bound to the process-wide cloud client and task
// queue, the provider's placeholder operations, the cloud-files filter and the shell's
// notifications; the host hands in the stop flag, the sync root and the activity bits.
#pragma once

#include <atomic>
#include <string>

#include "core/sync_activity.h"

namespace skyfold {

class CloudApi;

// The watch-and-wait loop of the running client, called by the entry point on the main thread
// after the sync root is connected. Installs the stop signals (SIGINT, SIGTERM, SIGHUP set
// stopRequested), takes the local changes from the filter that serves the sync root, runs
// until stopRequested is set, and returns after the task worker has stopped, so that the
// caller can disconnect the sync root. Errors are passed on to the caller.
void runWatchAndWait(CloudApi& cloud, std::atomic<bool>& stopRequested, const std::wstring& syncRootPath, SyncActivity& activity);

}  // namespace skyfold
