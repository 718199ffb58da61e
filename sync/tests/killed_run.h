// Support for tests of a client whose run ends (is killed) at a chosen point between a local
// change and the moment it is kept or pushed: a task sink that passes everything on to a
// queue, for tests to cut where the run ends, and the next start on the same task file.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>

#include "provider/tests/provider_fixture.h"
#include "sync/provider_sync_services.h"
#include "sync/sync_engine.h"
#include "sync/task_queue.h"

namespace skyfold::synctest {

class ForwardingSink : public TaskSink {
public:
    explicit ForwardingSink(TaskQueue& queue) : queue_(queue) {}
    void enqueue(const SyncTask& task) override { queue_.enqueue(task); }
    std::vector<SyncTask> pendingTasks() const override { return queue_.pendingTasks(); }
    bool noteDeleteIntent(const SyncTask& task, std::uint64_t inode) override {
        return queue_.noteDeleteIntent(task, inode);
    }
    void dropDeleteIntent(const std::string& cloudId) override { queue_.dropDeleteIntent(cloudId); }
    bool noteRenameIntent(const RenameIntent& intent) override { return queue_.noteRenameIntent(intent); }
    void dropRenameIntent(const std::string& cloudId, const std::wstring& from, const std::wstring& to) override {
        queue_.dropRenameIntent(cloudId, from, to);
    }
    void noteMove(const std::wstring& from, const std::wstring& to) override { queue_.noteMove(from, to); }

protected:
    TaskQueue& queue_;
};

// The next run after the harness's connection ended: a new queue reads the task file and the
// files beside it; run() connects the filter again with that queue as the provider's sink and
// runs a new engine until the queue is idle. The mount stays for the test to look at until
// this object ends.
class NextStart {
public:
    explicit NextStart(providertest::ProviderHarness& h) : h_(h), queue_(h.tasks().taskFilePath()) {}
    ~NextStart() {
        queue_.stop();
        h_.disconnect();
    }
    NextStart(const NextStart&) = delete;
    NextStart& operator=(const NextStart&) = delete;

    // An engine made before the filter is connected again (as when the mount failed at
    // start): it sees an empty folder where the items were and must judge none of the
    // earlier run's intents by it.
    void engineWhileUnconnected() {
        h_.useTaskSink(queue_);
        ProviderSyncServices services(h_.cloud(), [](const std::wstring&) {}, h_.rootWide());
        std::atomic<bool> stop{false};
        SyncEngine engine(services, queue_, h_.root(), h_.sandbox().root() / "Trash", stop, h_.activity(), SyncTimings{});
    }
    void run() {
        h_.useTaskSink(queue_);
        ASSERT_EQ(h_.connect(), 0);
        ProviderSyncServices services(h_.cloud(), [](const std::wstring&) {}, h_.rootWide());
        std::atomic<bool> stop{false};
        SyncTimings fast;
        fast.firstServicePause = std::chrono::milliseconds(100);
        fast.longestServicePause = std::chrono::milliseconds(1000);
        queue_.setServicePauses(fast.firstServicePause, fast.longestServicePause);
        SyncEngine engine(services, queue_, h_.root(), h_.sandbox().root() / "Trash", stop, h_.activity(), fast);
        queue_.start(engine.processors());
        EXPECT_TRUE(providertest::eventually([&] { return queue_.isIdle(); }));
        queue_.stop();
    }
    TaskQueue& queue() { return queue_; }

private:
    providertest::ProviderHarness& h_;
    TaskQueue queue_;
};

}  // namespace skyfold::synctest
