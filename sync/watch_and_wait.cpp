// The main thread's loop while the client runs.
#include <chrono>
#include <exception>
#include <thread>

#include "log/log_statement.h"
#include "platform/console.h"
#include "platform/text.h"
#include "sync/sync_engine.h"
#include "core/wide_path.h"

namespace skyfold {

void SyncEngine::runWatchAndWait() {
    const auto offMount = services_.keepThreadOffMount();
    try {
        // Changes come from the filter serving the sync root, never through the mount itself:
        // batches at most once per period, write events as they come.
        auto onChanges = [this](std::vector<FileChangeInfo>& batch) { onLocalChanges(batch); };
        watcher_.Initialize(services_.watchLocalChanges(pathWide(syncRoot_)), onChanges, timings_.batchPeriod, onChanges);
    } catch (...) {
        consolePrintf(L"Could not init directory watcher.\n");
        throw;
    }
    lastRefresh_.store(services_.currentTimeMillis());
    std::thread refresh([this] { runPeriodicRefresh(); });
    std::thread copies([this] { runCopyCompletion(); });
    // The sync root is connected now: tasks left by an earlier run resume at once, and items
    // whose task never reached the task file (a crash right after a copy) are queued again.
    queue_.setServicePauses(timings_.firstServicePause, timings_.longestServicePause);
    queue_.setTaskBackoff(timings_.firstServicePause, timings_.longestServicePause, timings_.givenUpPause);
    queue_.start(processors(), timings_.parallelTasks);
    try {
        queueUnsavedItems();
    } catch (const std::exception& e) {
        LogStatement(ERR) << L"queueUnsavedItems 异常: " << utf8ToWide(e.what()) << std::endl;
    }

    // Everything started above ends before this returns, also when the loop fails.
    auto finish = [&] {
        queue_.stop();
        refresh.join();
        copies.join();
    };
    try {
        for (;;) {
            auto operation = watcher_.ReadChangesAsync();
            bool cancelled = false;
            while (operation->status() == DirectoryWatcher::Status::Running) {
                if (stop_.load() && !cancelled) {
                    cancelled = true;
                    consolePrintf(L"Canceling watcher\n");
                    while (operation->status() == DirectoryWatcher::Status::Running && !watcher_.cancel())
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                const auto until = std::chrono::steady_clock::now() + timings_.watcherPoll;
                while (operation->status() == DirectoryWatcher::Status::Running && !stop_.load() &&
                       std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (stop_.load() && operation->status() == DirectoryWatcher::Status::Running)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (operation->status() == DirectoryWatcher::Status::Failed && !stop_.load()) {
                LogStatement(ERR) << L"本地更改监视中断，重新开始: 0x" << std::hex
                                  << static_cast<std::uint32_t>(operation->error()) << std::endl;
                sleepUnlessStopped(timings_.watcherPoll);
            }
            if (stop_.load()) break;
        }
    } catch (...) {
        consolePrintf(L"CloudProviderSyncRootWatcher watcher failed.\n");
        stop_.store(true);
        finish();
        throw;
    }
    finish();
}

}  // namespace skyfold
