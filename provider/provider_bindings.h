// What the filter callbacks work with: the cloud client and the task queue. The client passes
// the process-wide ones (CloudApi::instance(), TaskQueue::instance()); tests connect with
// their own. The bindings travel as the connection's callback context, so each callback finds
// the ones of the connection that raised it. They must outlive the connection.
#pragma once

#include "platform/cloudfiles/cloud_files.h"

namespace skyfold {

class CloudApi;
class TaskQueue;

struct ProviderBindings {
    CloudApi& cloud;
    TaskQueue& tasks;
};

// The bindings of the connection that raised the callback (the process-wide ones when the
// connection carries none).
ProviderBindings& bindingsOf(const CF_CALLBACK_INFO& info);

}  // namespace skyfold
