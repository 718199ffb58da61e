#include "host/process_cloud.h"

#include <string>
#include <thread>

#include "host/shared_state.h"
#include "shell/notifications.h"

namespace skyfold {

CloudApi& processCloudAsIs() {
    static CloudApi* const api = [] {
        CloudApiSettings settings = CloudApiSettings::fromEnvironment();
        // Sent from a thread of its own, so a slow or absent notification service never
        // holds the caller (a service call, under the service lock).
        settings.notify = [](const std::wstring& text) { std::thread([text] { showNotification(text); }).detach(); };
        settings.gate = &processTransferGate();
        return new CloudApi(std::move(settings));  // lives until exit
    }();
    return *api;
}

CloudApi& processCloud() {
    CloudApi& api = processCloudAsIs();
    api.ensureLoaded();
    return api;
}

}  // namespace skyfold
