// What the filter callbacks work with: the cloud client, where new tasks go (the task queue,
// seen only as a TaskSink) and the activity bits the periodic refresh waits for. The host
// passes the process-wide ones; tests connect with their own. The bindings travel as the connection's callback context, so each callback finds
// the ones of the connection that raised it. They must outlive the connection.
#pragma once

#include "core/sync_activity.h"
#include "core/task_sink.h"
#include "filter/cloud_files.h"
#include "provider/cloud_access.h"

namespace skyfold {

class CloudApi;

struct ProviderBindings {
    CloudApi& cloud;
    TaskSink& tasks;
    SyncActivity& activity;
    // What the callbacks ask the service through; null: `cloud` itself. A test sets its own
    // before connecting (it must outlive the connection).
    CloudAccess* cloudAccess = nullptr;
    CloudApiAccess cloudItself{cloud};

    CloudAccess& service() { return cloudAccess != nullptr ? *cloudAccess : cloudItself; }
};

// The bindings of the connection that raised the callback (the process-wide ones when the
// connection carries none).
ProviderBindings& bindingsOf(const CF_CALLBACK_INFO& info);

}  // namespace skyfold
