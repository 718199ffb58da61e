#include "sync/client_sync.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "cloud/cloud_api.h"
#include "platform/known_folders.h"
#include "platform/signals.h"
#include "shell/notifications.h"
#include "sync/provider_sync_services.h"
#include "sync/sync_engine.h"
#include "core/trash.h"
#include "core/wide_path.h"

namespace skyfold {
namespace {

// A whole number of milliseconds of at least 1 from the environment variable `name`.
std::optional<std::chrono::milliseconds> millisecondsFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    char* end = nullptr;
    const long long ms = std::strtoll(value, &end, 10);
    if (end == value || *end != '\0' || ms < 1) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

// Settings from the environment (the unit's settings file sets them).
// SKYFOLD_LONGEST_RETRY_PAUSE_MS (milliseconds, at least 1) caps the pause before the service
// is asked again after it could not be reached; the first pause is 1 s or that cap if shorter.
// SKYFOLD_REFRESH_INTERVAL_MS sets the least time between two periodic refreshes (60 s by
// default); the refresh checks at least that often.
SyncTimings timingsFromEnvironment() {
    SyncTimings timings;
    if (auto longest = millisecondsFromEnvironment("SKYFOLD_LONGEST_RETRY_PAUSE_MS")) {
        timings.longestServicePause = *longest;
        timings.firstServicePause = std::min(timings.firstServicePause, timings.longestServicePause);
    }
    // SKYFOLD_GIVEN_UP_PAUSE_MS: how long a task given up after five refusals waits before it
    // is tried again (15 minutes by default).
    if (auto pause = millisecondsFromEnvironment("SKYFOLD_GIVEN_UP_PAUSE_MS")) timings.givenUpPause = *pause;
    if (auto interval = millisecondsFromEnvironment("SKYFOLD_REFRESH_INTERVAL_MS")) {
        timings.refreshInterval = *interval;
        timings.refreshCheck = std::min(timings.refreshCheck, timings.refreshInterval);
    }
    // SKYFOLD_PARALLEL_TRANSFERS (1 to 16): tasks processed at once; 4 when unset or not valid.
    if (const char* value = std::getenv("SKYFOLD_PARALLEL_TRANSFERS")) {
        char* end = nullptr;
        const long count = std::strtol(value, &end, 10);
        if (end != value && *end == '\0' && count >= 1 && count <= MaxParallelTasks) timings.parallelTasks = static_cast<unsigned>(count);
    }
    return timings;
}

}  // namespace

void runWatchAndWait(CloudApi& cloud, std::atomic<bool>& stopRequested, const std::wstring& syncRootPath, SyncActivity& activity) {
    installStopSignalHandlers(stopRequested);
    // Lives as long as the process: filter callbacks may still reach the cloud client.
    static ProviderSyncServices* services = new ProviderSyncServices(
        cloud, [](const std::wstring& text) { showFileNotification(text); }, syncRootPath);
    const std::filesystem::path trash = userTrashFolder().value_or(applicationFolder() / "Trash");
    SyncEngine engine(*services, TaskQueue::instance(), widePath(syncRootPath), trash, stopRequested, activity,
                      timingsFromEnvironment());
    engine.runWatchAndWait();
}

}  // namespace skyfold
