#include "sync/task_queue.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <cwchar>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync/task_order.h"
#include "sync/tests/temp_dir.h"

namespace skyfold {
namespace {

std::string readFileText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using testing::TempDir;
using namespace std::chrono_literals;

SyncTask addTask(const std::wstring& path) { return *makeSyncTask(SyncTaskKind::Add, path, false); }

void writeRecords(const std::filesystem::path& file, const std::vector<TaskRecord>& records, std::size_t extra = 0) {
    std::ofstream out(file, std::ios::binary);
    for (const TaskRecord& r : records) out.write(reinterpret_cast<const char*>(r.data()), r.size());
    for (std::size_t i = 0; i < extra; ++i) out.put('\x01');
}

std::vector<SyncTask> readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<SyncTask> tasks;
    TaskRecord r{};
    while (in.read(reinterpret_cast<char*>(r.data()), r.size())) {
        auto t = decodeTaskRecord(r);
        EXPECT_TRUE(t.has_value());
        if (t) tasks.push_back(*t);
    }
    return tasks;
}

std::vector<std::wstring> paths(const std::vector<SyncTask>& tasks) {
    std::vector<std::wstring> out;
    for (const auto& t : tasks) out.push_back(t.pathText());
    return out;
}

// Records what the worker hands to the processors, in order, and lets a test wait for it.
class Recorder {
public:
    void record(const SyncTask& task) {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(task);
        cv_.notify_all();
    }
    bool waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, 20s, [&] { return seen_.size() >= count; });
    }
    std::vector<SyncTask> seen() {
        std::lock_guard<std::mutex> lock(mu_);
        return seen_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<SyncTask> seen_;
};

TEST(TaskQueueTest, MissingFileGivesEmptyQueueAndFirstEnqueueWritesOneRecord) {
    TempDir dir;
    const auto file = dir.path() / "TaskQueueData.dat";
    TaskQueue queue(file);
    EXPECT_TRUE(queue.pendingTasks().empty());
    EXPECT_FALSE(std::filesystem::exists(file));
    queue.enqueue(addTask(L"/r/我的书架/a.txt"));
    EXPECT_EQ(std::filesystem::file_size(file), 522u);
    EXPECT_EQ(paths(readFile(file)), std::vector<std::wstring>{L"/r/我的书架/a.txt"});
}

TEST(TaskQueueTest, LoadsWholeRecordsOnly) {
    const auto a = encodeTaskRecord(addTask(L"/r/a"));
    const auto b = encodeTaskRecord(addTask(L"/r/b"));
    struct Case {
        const char* name;
        std::vector<TaskRecord> records;
        std::size_t extraBytes;
        std::vector<std::wstring> expected;
    };
    const Case cases[] = {
        {"empty file", {}, 0, {}},
        {"521 bytes", {}, 521, {}},
        {"1043 bytes", {a}, 521, {L"/r/a"}},
        {"1044 bytes", {a, b}, 0, {L"/r/a", L"/r/b"}},
        {"1045 bytes", {b, a}, 1, {L"/r/b", L"/r/a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = dir.path() / "TaskQueueData.dat";
        writeRecords(file, c.records, c.extraBytes);
        TaskQueue queue(file);
        EXPECT_EQ(paths(queue.pendingTasks()), c.expected);
    }
}

TEST(TaskQueueTest, RecordWithoutNulIsSkippedAndLaterRecordsLoad) {
    TempDir dir;
    const auto file = dir.path() / "TaskQueueData.dat";
    TaskRecord broken{};
    for (std::size_t i = 1; i < 521; ++i) broken[i] = 'z';
    broken[521] = 1;
    writeRecords(file, {encodeTaskRecord(addTask(L"/r/first")), broken, encodeTaskRecord(addTask(L"/r/third"))});
    TaskQueue queue(file);
    EXPECT_EQ(paths(queue.pendingTasks()), (std::vector<std::wstring>{L"/r/first", L"/r/third"}));
}

TEST(TaskQueueTest, RestartKeepsPendingTasksInOrderWithFreshRetryCounts) {
    TempDir dir;
    const auto file = dir.path() / "TaskQueueData.dat";
    {
        TaskQueue queue(file);
        for (const wchar_t* p : {L"/r/1", L"/r/2", L"/r/3"}) {
            SyncTask t = addTask(p);
            t.retryCount = 2;
            ASSERT_TRUE(t.setCloudId("abcdefghijkl"));
            queue.enqueue(t);
        }
    }
    TaskQueue queue(file);
    const auto pending = queue.pendingTasks();
    EXPECT_EQ(paths(pending), (std::vector<std::wstring>{L"/r/1", L"/r/2", L"/r/3"}));
    for (const auto& t : pending) {
        EXPECT_EQ(t.retryCount, 0);
        EXPECT_EQ(t.cloudIdText(), "");
    }
    // The resumed worker takes them in the same order, before anything enqueued later.
    queue.enqueue(addTask(L"/r/4"));
    Recorder recorder;
    queue.start({[&](TaskQueue&, SyncTask& t) { recorder.record(t); }, nullptr, nullptr});
    ASSERT_TRUE(recorder.waitFor(4));
    queue.stop();
    EXPECT_EQ(paths(recorder.seen()), (std::vector<std::wstring>{L"/r/1", L"/r/2", L"/r/3", L"/r/4"}));
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

TEST(TaskQueueTest, DispatchesByKindAndDiscardsUnknownKinds) {
    TempDir dir;
    const auto file = dir.path() / "TaskQueueData.dat";
    SyncTask odd = addTask(L"/r/kind2");
    odd.kind = 2;
    SyncTask del = *makeSyncTask(SyncTaskKind::Delete, L"/r/del", true);
    SyncTask ren = *makeSyncTask(SyncTaskKind::Rename, L"/r/ren", false);
    writeRecords(file, {encodeTaskRecord(odd), encodeTaskRecord(addTask(L"/r/add")), encodeTaskRecord(del),
                        encodeTaskRecord(ren)});
    TaskQueue queue(file);
    ASSERT_EQ(queue.pendingTasks().size(), 4u);
    Recorder adds, deletes, renames;
    queue.start({[&](TaskQueue&, SyncTask& t) { adds.record(t); }, [&](TaskQueue&, SyncTask& t) { deletes.record(t); },
                 [&](TaskQueue&, SyncTask& t) { renames.record(t); }});
    ASSERT_TRUE(renames.waitFor(1));
    queue.stop();
    EXPECT_EQ(paths(adds.seen()), std::vector<std::wstring>{L"/r/add"});
    EXPECT_EQ(paths(deletes.seen()), std::vector<std::wstring>{L"/r/del"});
    EXPECT_EQ(paths(renames.seen()), std::vector<std::wstring>{L"/r/ren"});
    EXPECT_TRUE(deletes.seen()[0].isDirectory);
    EXPECT_TRUE(queue.pendingTasks().empty());
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

// A task the service keeps refusing is tried five times, each after its own growing pause,
// then given up: kept in its place in the queue and the task file, marked given up beside it,
// and tried again, from its first attempt, after the given-up pause.
TEST(TaskQueueTest, ARefusedTaskIsGivenUpAfterFiveTriesKeptAndTriedAgainLater) {
    TempDir dir;
    const auto file = dir.path() / "TaskQueueData.dat";
    TaskQueue queue(file);
    queue.setTaskBackoff(20ms, 80ms, 600ms);
    Recorder attempts;
    std::vector<std::chrono::steady_clock::time_point> times;
    std::atomic<bool> refuse{true};
    std::atomic<int> givenUp{0};
    queue.start({[&](TaskQueue& q, SyncTask& t) {
                     times.push_back(std::chrono::steady_clock::now());
                     attempts.record(t);
                     if (refuse.load() && !q.requeueForRetry(t)) ++givenUp;
                 },
                 nullptr, nullptr});
    queue.enqueue(addTask(L"/r/refused"));
    ASSERT_TRUE(attempts.waitFor(5));
    for (int i = 0; i < 100 && givenUp.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(givenUp.load(), 1);
    // Given up: still in the file, marked beside it, and shown as such.
    EXPECT_EQ(std::filesystem::file_size(file), TaskRecordSize);
    EXPECT_NE(readFileText(std::filesystem::path(file) += ".ids").find("\"givenUp\":true"), std::string::npos);
    const auto shown = queue.snapshot(4);
    ASSERT_EQ(shown.count, 1u);
    EXPECT_TRUE(shown.first[0].givenUp);
    refuse = false;
    ASSERT_TRUE(attempts.waitFor(6));
    queue.stop();
    const auto seen = attempts.seen();
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(seen[i].retryCount, i);
    EXPECT_EQ(seen[5].retryCount, 0) << "tried again from its first attempt";
    // 20, 40, 80, 80 ms between the tries, then the given-up pause.
    const std::chrono::milliseconds pauses[] = {20ms, 40ms, 80ms, 80ms, 600ms};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_GE(times[i + 1] - times[i], pauses[i]) << i;
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

// A task that cannot go on (refused and waiting for its next try, or given up) holds back only
// the later tasks of its own item and of what lies inside it: other items' adds, deletes and
// renames go on meanwhile.
TEST(TaskQueueTest, ATaskThatCannotGoOnHoldsOnlyItsOwnItem) {
    TempDir dir;
    TaskQueue queue(dir.path() / "TaskQueueData.dat");
    queue.setTaskBackoff(10s, 10s, 60s);
    Recorder seen;
    queue.start({[&](TaskQueue& q, SyncTask& t) {
                     seen.record(t);
                     if (t.pathText() == L"/r/folder") q.requeueForRetry(t);
                 },
                 [&](TaskQueue&, SyncTask& t) { seen.record(t); }, [&](TaskQueue&, SyncTask& t) { seen.record(t); }},
                2);
    queue.enqueue(*makeSyncTask(SyncTaskKind::Add, L"/r/folder", true));
    queue.enqueue(addTask(L"/r/folder/inside.txt"));
    queue.enqueue(addTask(L"/r/other.txt"));
    queue.enqueue(*makeSyncTask(SyncTaskKind::Delete, L"/r/gone.txt", false));
    queue.enqueue(*makeSyncTask(SyncTaskKind::Rename, L"/r/renamed.txt", false));
    queue.enqueue(addTask(L"/r/last.txt"));
    ASSERT_TRUE(seen.waitFor(5));
    std::this_thread::sleep_for(200ms);  // time for anything wrongly let through
    queue.stop();
    const auto order = paths(seen.seen());
    EXPECT_EQ(order.size(), 5u);
    for (const wchar_t* p : {L"/r/folder", L"/r/other.txt", L"/r/gone.txt", L"/r/renamed.txt", L"/r/last.txt"})
        EXPECT_NE(std::find(order.begin(), order.end(), p), order.end()) << std::wstring(p).size();
    EXPECT_EQ(std::find(order.begin(), order.end(), L"/r/folder/inside.txt"), order.end())
        << "what the folder holds waits for the folder";
    EXPECT_EQ(paths(queue.pendingTasks()), (std::vector<std::wstring>{L"/r/folder", L"/r/folder/inside.txt"}));
}

// After a pause for the service, the one task tried alone is the next in turn: a task whose
// every try goes unanswered does not keep the others from being tried.
TEST(TaskQueueTest, ProbesAfterAPauseTakeTheTasksInTurn) {
    TempDir dir;
    TaskQueue queue(dir.path() / "TaskQueueData.dat");
    queue.setServicePauses(20ms, 20ms);
    queue.setTaskBackoff(1ms, 1ms, 60s);
    Recorder seen;
    // All three are queued before the worker starts.
    queue.enqueue(addTask(L"/r/unanswered"));
    queue.enqueue(addTask(L"/r/a"));
    queue.enqueue(addTask(L"/r/b"));
    queue.start({[&](TaskQueue& q, SyncTask& t) {
                     seen.record(t);
                     if (t.pathText() == L"/r/unanswered") q.holdForService(t);
                 },
                 nullptr, nullptr});
    ASSERT_TRUE(seen.waitFor(3));
    queue.stop();
    const auto order = paths(seen.seen());
    EXPECT_EQ(order[0], L"/r/unanswered");
    EXPECT_EQ(order[1], L"/r/a") << "the probe after the pause takes the next task, not the same one";
}

TEST(TaskQueueTest, TaskHeldForTheServiceKeepsItsPlaceUncountedWithGrowingPauses) {
    TempDir dir;
    const auto file = dir.path() / "TaskQueueData.dat";
    TaskQueue queue(file);
    const std::chrono::milliseconds first(100), longest(300);
    queue.setServicePauses(first, longest);
    Recorder attempts;
    std::vector<std::chrono::steady_clock::time_point> times;
    int heldTries = 0;
    queue.start({[&](TaskQueue& q, SyncTask& t) {
                     times.push_back(std::chrono::steady_clock::now());
                     attempts.record(t);
                     // The first task fails four times in a way that heals by waiting.
                     if (t.pathText() == L"/r/held" && ++heldTries <= 4) q.holdForService(t);
                 },
                 nullptr, nullptr});
    queue.enqueue(addTask(L"/r/held"));
    queue.enqueue(addTask(L"/r/behind"));
    ASSERT_TRUE(attempts.waitFor(6));
    queue.stop();
    const auto seen = attempts.seen();
    // After the first pause the probe is the task behind it, which gets through; from then on
    // the held task is tried alone after each pause.
    EXPECT_EQ(paths(seen), (std::vector<std::wstring>{L"/r/held", L"/r/behind", L"/r/held", L"/r/held", L"/r/held",
                                                      L"/r/held"}));
    for (const SyncTask& t : seen) EXPECT_EQ(t.retryCount, 0);
    // Its own pauses: 100, 200, 300 (the longest), 300 ms between its tries.
    const std::vector<std::size_t> tries = {0, 2, 3, 4, 5};
    const std::chrono::milliseconds pauses[] = {first, 2 * first, longest, longest};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_GE(times[tries[i + 1]] - times[tries[i]], pauses[i]) << i;
    EXPECT_EQ(queue.nextServicePause(), first);
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

TEST(TaskQueueTest, AnAnswerOfTheServiceEndsThePauseAndStopEndsItToo) {
    TempDir dir;
    const auto file = dir.path() / "TaskQueueData.dat";
    for (const bool resume : {true, false}) {
        SCOPED_TRACE(resume ? "resumeNow" : "stop");
        TaskQueue queue(file);
        queue.setServicePauses(std::chrono::seconds(60), std::chrono::seconds(60));
        Recorder attempts;
        queue.start({[&](TaskQueue& q, SyncTask& t) {
                         attempts.record(t);
                         if (attempts.seen().size() == 1) q.holdForService(t);
                     },
                     nullptr, nullptr});
        queue.enqueue(addTask(L"/r/held"));
        ASSERT_TRUE(attempts.waitFor(1));
        for (int i = 0; i < 100 && !queue.isPausedForService(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(queue.isPausedForService());
        const auto before = std::chrono::steady_clock::now();
        if (resume) {
            queue.resumeNow();
            ASSERT_TRUE(attempts.waitFor(2));
        }
        queue.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
        // Stopped in its pause, the held task stays in the file for the next run.
        EXPECT_EQ(std::filesystem::file_size(file), resume ? 0u : TaskRecordSize);
        std::filesystem::remove(file);
    }
}

TEST(TaskQueueTest, DeleteIdsSurviveARestartBesideTheRecords) {
    TempDir dir;
    const auto file = dir.path() / "TaskQueueData.dat";
    SyncTask del = *makeSyncTask(SyncTaskKind::Delete, L"/r/删除.txt", false);
    ASSERT_TRUE(del.setCloudId("65a1b2c3d4e5f60718293a4b"));
    ASSERT_TRUE(del.setParentFolderId("65a1b2c3d4e5f60718293a00"));
    SyncTask lost = *makeSyncTask(SyncTaskKind::Delete, L"/r/lost.txt", false);
    {
        TaskQueue queue(file);
        queue.enqueue(addTask(L"/r/删除.txt"));
        queue.enqueue(del);
        queue.enqueue(lost);
    }
    // The task file keeps its 522-byte records; the ids are beside it.
    EXPECT_EQ(std::filesystem::file_size(file), 3 * TaskRecordSize);
    TaskQueue again(file);
    const auto tasks = again.pendingTasks();
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[0].cloudIdText(), "") << "an add task of the same path takes no ids";
    EXPECT_EQ(tasks[1].cloudIdText(), "65a1b2c3d4e5f60718293a4b");
    EXPECT_EQ(tasks[1].parentFolderIdText(), "65a1b2c3d4e5f60718293a00");
    EXPECT_EQ(tasks[2].cloudIdText(), "");
}

// A delete's intent is kept across a restart until its task is in the task file; a
// restarted queue marks what it loaded as left by the earlier run, and lines of another
// shape in the intents file are passed over.
TEST(TaskQueueTest, DeleteIntentsLastUntilTheirTaskIsSaved) {
    TempDir dir;
    const auto file = dir.path() / "TaskQueueData.dat";
    auto deleteOf = [](const std::wstring& path, const std::string& id) {
        SyncTask task = *makeSyncTask(SyncTaskKind::Delete, path, false);
        EXPECT_TRUE(task.setCloudId(id) && task.setParentFolderId("65a1b2c3d4e5f60718293a00"));
        return task;
    };
    const SyncTask queued = deleteOf(L"/r/queued.txt", "65a1b2c3d4e5f60718293a01");
    const SyncTask left = deleteOf(L"/r/留下.txt", "65a1b2c3d4e5f60718293a02");
    const SyncTask moved = deleteOf(L"/r/moved.txt", "65a1b2c3d4e5f60718293a03");
    {
        TaskQueue queue(file);
        ASSERT_TRUE(queue.noteDeleteIntent(queued, 11));
        ASSERT_TRUE(queue.noteDeleteIntent(left, 12));
        ASSERT_TRUE(queue.noteDeleteIntent(moved, 13));
        ASSERT_TRUE(queue.noteDeleteIntent(left, 14));  // asked again: one intent, the newer
        queue.dropDeleteIntent("65a1b2c3d4e5f60718293a03");  // moved.txt went elsewhere
        queue.enqueue(queued);  // the completion: the task is in the file, its intent goes
        const auto now = queue.deleteIntents();
        ASSERT_EQ(now.size(), 1u);
        EXPECT_FALSE(now[0].fromEarlierRun);
    }
    std::ofstream(file.string() + ".deleting", std::ios::binary | std::ios::app)
        << "not json\n{\"dir\":false,\"path\":\"/r/x\",\"cloudId\":\"a\",\"parentFolderId\":\"b\",\"inode\":-1}\n";
    TaskQueue again(file);
    EXPECT_EQ(paths(again.pendingTasks()), std::vector<std::wstring>{L"/r/queued.txt"});
    const auto intents = again.deleteIntents();
    ASSERT_EQ(intents.size(), 1u);
    EXPECT_EQ(intents[0].task.pathText(), L"/r/留下.txt");
    EXPECT_EQ(intents[0].task.cloudIdText(), "65a1b2c3d4e5f60718293a02");
    EXPECT_EQ(intents[0].task.parentFolderIdText(), "65a1b2c3d4e5f60718293a00");
    EXPECT_EQ(intents[0].inode, 14u);
    EXPECT_TRUE(intents[0].fromEarlierRun);
}

// The intent of a delete or rename is what brings it to the cloud after a kill until the task
// file holds its task: a task the file could not take (a full disk, a path too long for a
// record) leaves the intent in place.
TEST(TaskQueueTest, AnIntentStaysWhileItsTaskIsNotInTheTaskFile) {
    TempDir dir;
    const auto file = dir.path() / "TaskQueueData.dat";
    const std::wstring longPath = L"/r/" + std::wstring(300, L'长') + L".txt";
    SyncTask failedDelete = *makeSyncTask(SyncTaskKind::Delete, L"/r/a.txt", false);
    SyncTask longDelete = *makeMemoryOnlySyncTask(SyncTaskKind::Delete, longPath, false);
    ASSERT_TRUE(longDelete.memoryOnly());
    ASSERT_TRUE(failedDelete.setCloudId("65a1b2c3d4e5f60718293a01"));
    ASSERT_TRUE(longDelete.setCloudId("65a1b2c3d4e5f60718293a03"));
    for (SyncTask* task : {&failedDelete, &longDelete}) ASSERT_TRUE(task->setParentFolderId("65a1b2c3d4e5f60718293a00"));
    {
        TaskQueue queue(file);
        ASSERT_TRUE(queue.noteDeleteIntent(failedDelete, 11));
        ASSERT_TRUE(queue.noteDeleteIntent(longDelete, 12));
        ASSERT_TRUE(queue.noteRenameIntent(RenameIntent{L"/r/b.txt", L"/r/c.txt", false, "65a1b2c3d4e5f60718293a02", 13}));
        // The task file cannot be replaced: its temporary name is taken by a folder.
        std::filesystem::create_directory(file.string() + ".tmp");
        queue.enqueue(failedDelete);
        queue.enqueue(*makeSyncTask(SyncTaskKind::Rename, L"/r/c.txt", false));
        std::filesystem::remove(file.string() + ".tmp");
        queue.enqueue(longDelete);  // written, but not in the file: its path is too long
        EXPECT_EQ(queue.deleteIntents().size(), 2u);
        EXPECT_EQ(queue.renameIntents().size(), 1u);
    }
    TaskQueue again(file);
    std::vector<std::wstring> intents;
    for (const auto& intent : again.deleteIntents()) intents.push_back(intent.task.pathText());
    std::sort(intents.begin(), intents.end());
    EXPECT_EQ(intents, (std::vector<std::wstring>{L"/r/a.txt", longPath}));
    EXPECT_EQ(again.renameIntents().size(), 1u);
}

TEST(TaskQueueTest, RenameIntentsLastUntilPushedOrQueued) {
    TempDir dir;
    const auto file = dir.path() / "TaskQueueData.dat";
    auto intent = [](std::wstring from, std::wstring to, std::uint64_t inode) {
        return RenameIntent{std::move(from), std::move(to), false, "65a1b2c3d4e5f60718293a01", inode};
    };
    {
        TaskQueue queue(file);  // no file beside it yet: none
        EXPECT_TRUE(queue.renameIntents().empty());
        ASSERT_TRUE(queue.noteRenameIntent(intent(L"/r/a.txt", L"/r/b.txt", 11)));
        ASSERT_TRUE(queue.noteRenameIntent(intent(L"/r/c.txt", L"/r/d.txt", 12)));
        ASSERT_TRUE(queue.noteRenameIntent(intent(L"/r/旧.txt", L"/r/新.txt", 13)));
        ASSERT_TRUE(queue.noteRenameIntent(intent(L"/r/旧.txt", L"/r/新.txt", 14)));  // asked again: the newer
        // Another item renamed between the same names as one below: an intent of its own.
        const std::string otherItem = "65a1b2c3d4e5f60718293a09";
        ASSERT_TRUE(queue.noteRenameIntent(RenameIntent{L"/r/a.txt", L"/r/b.txt", false, otherItem, 15}));
        ASSERT_TRUE(queue.noteRenameIntent(RenameIntent{L"/r/c.txt", L"/r/d.txt", false, otherItem, 16}));
        const std::string item = "65a1b2c3d4e5f60718293a01";
        queue.dropRenameIntent(item, L"/r/a.txt", L"/r/b.txt");     // pushed by its completion
        queue.dropRenameIntent(item, L"/r/旧.txt", L"/r/other.txt");  // another rename of the same item: kept
        SyncTask renameD = *makeSyncTask(SyncTaskKind::Rename, L"/r/d.txt", false);
        ASSERT_TRUE(renameD.setCloudId(item));
        queue.enqueue(renameD);  // queued: its intent goes
        auto now = queue.renameIntents();
        ASSERT_EQ(now.size(), 3u);
        EXPECT_EQ(now[0].to, L"/r/新.txt");
        EXPECT_FALSE(now[0].fromEarlierRun);
        EXPECT_EQ(now[1].cloudId, otherItem);
        EXPECT_EQ(now[2].cloudId, otherItem);
        queue.dropRenameIntent(otherItem, L"/r/a.txt", L"/r/b.txt");
        queue.dropRenameIntent(otherItem, L"/r/c.txt", L"/r/d.txt");
        EXPECT_EQ(queue.renameIntents().size(), 1u);
    }
    // Damaged lines after the good one: not JSON, a negative inode, no new name, a NUL in a path.
    std::ofstream(file.string() + ".renaming", std::ios::binary | std::ios::app)
        << "not json\n"
           "{\"from\":\"/r/x\",\"to\":\"/r/y\",\"dir\":false,\"cloudId\":\"a\",\"inode\":-1}\n"
           "{\"from\":\"/r/x\",\"dir\":false,\"cloudId\":\"a\",\"inode\":1}\n"
           "{\"from\":\"/r/x\\u0000\",\"to\":\"/r/y\",\"dir\":false,\"cloudId\":\"a\",\"inode\":1}\n";
    TaskQueue again(file);
    const auto tasks = again.pendingTasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].pathText(), L"/r/d.txt");
    EXPECT_EQ(std::filesystem::file_size(file), TaskRecordSize);  // the task file holds the record alone
    const auto intents = again.renameIntents();
    ASSERT_EQ(intents.size(), 1u);
    EXPECT_EQ(intents[0].from, L"/r/旧.txt");
    EXPECT_EQ(intents[0].to, L"/r/新.txt");
    EXPECT_EQ(intents[0].cloudId, "65a1b2c3d4e5f60718293a01");
    EXPECT_EQ(intents[0].inode, 14u);
    EXPECT_TRUE(intents[0].fromEarlierRun);
}

TEST(TaskQueueTest, AnUnreadableIdsLineIsPassedOverAndTheRestStillLoads) {
    TempDir dir;
    const auto file = dir.path() / "TaskQueueData.dat";
    SyncTask kept = *makeSyncTask(SyncTaskKind::Delete, L"/r/kept.txt", false);
    ASSERT_TRUE(kept.setCloudId("65a1b2c3d4e5f60718293a4b"));
    ASSERT_TRUE(kept.setParentFolderId("65a1b2c3d4e5f60718293a00"));
    {
        TaskQueue queue(file);
        queue.enqueue(*makeSyncTask(SyncTaskKind::Delete, L"/r/odd.txt", false));
        queue.enqueue(kept);
    }
    // Lines of another shape in front of the good one: wrong types, not JSON, not an object.
    std::string ids = readFileText(std::filesystem::path(file.string() + ".ids"));
    ids = "{\"kind\":\"4\",\"dir\":false,\"path\":\"/r/odd.txt\",\"cloudId\":\"x\"}\n"
          "{\"kind\":4,\"dir\":\"no\",\"path\":\"/r/odd.txt\"}\n"
          "{\"kind\":4,\"dir\":false,\"path\":\"/r/odd.txt\",\"cloudId\":7}\n"
          "not json\n[1,2]\n" + ids;
    std::ofstream(file.string() + ".ids", std::ios::binary | std::ios::trunc) << ids;
    TaskQueue again(file);
    const auto tasks = again.pendingTasks();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].cloudIdText(), "");
    EXPECT_EQ(tasks[1].cloudIdText(), "65a1b2c3d4e5f60718293a4b");
}

// A task under way stays in the file while others come and go: a run that ends in the middle
// leaves it for the next, which loads it first and carries it out again.
TEST(TaskQueueTest, ATaskUnderWayStaysInTheFileUntilItsProcessingEnds) {
    TempDir dir;
    const auto file = dir.path() / "TaskQueueData.dat";
    TaskQueue queue(file);
    std::promise<void> entered, release;
    auto releaseFuture = release.get_future().share();
    queue.start({[&](TaskQueue&, SyncTask& t) {
                     if (t.pathText() == L"/r/slow") {
                         entered.set_value();
                         releaseFuture.wait();
                     }
                 },
                 nullptr, nullptr});
    queue.enqueue(addTask(L"/r/slow"));
    ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);
    queue.enqueue(addTask(L"/r/next"));
    EXPECT_EQ(paths(readFile(file)), (std::vector<std::wstring>{L"/r/slow", L"/r/next"}));
    {
        // What a run that ended now would leave: both, the one under way first.
        TaskQueue next(file);
        const auto tasks = next.pendingTasks();
        ASSERT_EQ(tasks.size(), 2u);
        EXPECT_EQ(tasks[0].pathText(), L"/r/slow");
        EXPECT_EQ(tasks[1].pathText(), L"/r/next");
    }
    release.set_value();
    for (int i = 0; i < 400 && !queue.isIdle(); ++i) std::this_thread::sleep_for(10ms);
    queue.stop();
    EXPECT_TRUE(paths(readFile(file)).empty()) << "both were processed: the file is empty";
}

// A move of an item carries its Add and Update tasks along (the item's own, and those of the
// items inside a moved folder), waiting or in hand; other kinds and other items keep theirs.
TEST(TaskQueueTest, AddAndUpdateTasksFollowTheirItemWhenItMoves) {
    TempDir dir;
    const auto file = dir.path() / "TaskQueueData.dat";
    TaskQueue queue(file);
    std::promise<void> entered, moved;
    auto movedFuture = moved.get_future().share();
    std::vector<std::wstring> seenInHand;
    Recorder done;
    queue.start({[&](TaskQueue& q, SyncTask& t) {
                     if (t.pathText() == L"/r/uploading.txt" && t.retryCount == 0) {
                         entered.set_value();
                         movedFuture.wait();
                         seenInHand.push_back(q.currentPath(t));
                         q.requeueForRetry(t);  // goes back under the name it has now
                         return;
                     }
                     done.record(t);
                 },
                 nullptr, [&](TaskQueue&, SyncTask& t) { done.record(t); }, [&](TaskQueue&, SyncTask& t) { done.record(t); }});
    queue.enqueue(addTask(L"/r/uploading.txt"));
    ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);
    queue.setTaskBackoff(60s, 60s, 60s);  // the tasks wait while the moves are looked at
    queue.enqueue(addTask(L"/r/waiting.txt"));
    queue.enqueue(*makeSyncTask(SyncTaskKind::Update, L"/r/folder/inside.txt", false));
    queue.enqueue(*makeSyncTask(SyncTaskKind::Rename, L"/r/folder/renamed.txt", false));
    queue.enqueue(addTask(L"/r/folder-b/other.txt"));
    queue.noteMove(L"/r/uploading.txt", L"/r/final.txt");
    queue.noteMove(L"/r/waiting.txt", L"/r/sub/waited.txt");
    queue.noteMove(L"/r/folder", L"/r/shelf/folder");
    // The task file, which holds the task under way too, has the new paths at once.
    EXPECT_EQ(paths(readFile(file)), (std::vector<std::wstring>{L"/r/final.txt", L"/r/sub/waited.txt", L"/r/shelf/folder/inside.txt",
                                                                L"/r/folder/renamed.txt", L"/r/folder-b/other.txt"}));
    moved.set_value();
    ASSERT_TRUE(done.waitFor(4));
    queue.stop();
    EXPECT_EQ(seenInHand, std::vector<std::wstring>{L"/r/final.txt"});
    std::vector<std::wstring> processed = paths(done.seen());
    std::sort(processed.begin(), processed.end());
    EXPECT_EQ(processed, (std::vector<std::wstring>{L"/r/folder-b/other.txt", L"/r/folder/renamed.txt",
                                                    L"/r/shelf/folder/inside.txt", L"/r/sub/waited.txt"}));
    // The task file holds the retried task under its new name.
    EXPECT_EQ(paths(readFile(file)), std::vector<std::wstring>{L"/r/final.txt"});
}

TEST(TaskQueueTest, StopFinishesTaskInHandAndKeepsTheRestInTheFile) {
    TempDir dir;
    const auto file = dir.path() / "TaskQueueData.dat";
    TaskQueue queue(file);
    std::promise<void> entered, release;
    auto releaseFuture = release.get_future().share();
    Recorder done;
    queue.start({[&](TaskQueue&, SyncTask& t) {
                     if (t.pathText() == L"/r/1") {
                         entered.set_value();
                         releaseFuture.wait();
                     }
                     done.record(t);
                 },
                 nullptr, nullptr});
    for (const wchar_t* p : {L"/r/1", L"/r/2", L"/r/3"}) queue.enqueue(addTask(p));
    ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);
    auto stopped = std::async(std::launch::async, [&] { queue.stop(); });
    EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);  // waits for the task in hand
    release.set_value();
    stopped.get();
    EXPECT_EQ(paths(done.seen()), std::vector<std::wstring>{L"/r/1"});
    EXPECT_EQ(paths(readFile(file)), (std::vector<std::wstring>{L"/r/2", L"/r/3"}));
    // Nothing is taken while stopped; a new start resumes with the same file.
    queue.enqueue(addTask(L"/r/4"));
    EXPECT_EQ(queue.pendingTasks().size(), 3u);
}

TEST(TaskQueueTest, FailedRewriteKeepsThePreviousFile) {
    TempDir dir;
    const auto file = dir.path() / "TaskQueueData.dat";
    TaskQueue queue(file);
    queue.enqueue(addTask(L"/r/kept"));
    // The temporary file cannot be created: the rewrite fails as on a full disk.
    std::filesystem::create_directory(dir.path() / "TaskQueueData.dat.tmp");
    queue.enqueue(addTask(L"/r/lost-in-rewrite"));
    EXPECT_EQ(paths(readFile(file)), std::vector<std::wstring>{L"/r/kept"});
    std::filesystem::remove(dir.path() / "TaskQueueData.dat.tmp");
    queue.saveTaskFile();
    EXPECT_EQ(paths(readFile(file)), (std::vector<std::wstring>{L"/r/kept", L"/r/lost-in-rewrite"}));
}

TEST(TaskQueueTest, ProcessKilledDuringRewritesLeavesACompleteFile) {
    TempDir dir;
    const auto file = dir.path() / "TaskQueueData.dat";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::filesystem::remove(file);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            TaskQueue queue(file);
            for (int i = 0;; ++i) {
                queue.enqueue(addTask(L"/r/" + std::to_wstring(i)));
                if (i == 0) (void)!::write(ready[1], "x", 1);
            }
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);  // the first rewrite is complete
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + 70 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(std::filesystem::exists(file));
        const auto size = std::filesystem::file_size(file);
        ASSERT_GT(size, 0u);
        EXPECT_EQ(size % TaskRecordSize, 0u);
        const auto tasks = readFile(file);
        ASSERT_EQ(tasks.size(), size / TaskRecordSize);
        for (std::size_t i = 0; i < tasks.size(); ++i) EXPECT_EQ(tasks[i].pathText(), L"/r/" + std::to_wstring(i));
    }
}

TEST(TaskQueueTest, SnapshotGivesTheCountAndTheFirstTasksWithKindAndAttempts) {
    TempDir dir;
    TaskQueue queue(dir.path() / "TaskQueueData.dat");
    EXPECT_EQ(queue.snapshot(3).count, 0u);
    queue.enqueue(addTask(L"/r/a"));
    queue.enqueue(*makeSyncTask(SyncTaskKind::Delete, L"/r/b", true));
    SyncTask failing = addTask(L"/r/c");
    queue.requeueForRetry(failing);
    queue.requeueForRetry(failing);  // two failed attempts: the queue holds it twice now

    const auto first = queue.snapshot(2);
    EXPECT_EQ(first.count, 4u);
    ASSERT_EQ(first.first.size(), 2u);
    EXPECT_EQ(first.first[0].path, L"/r/a");
    EXPECT_EQ(first.first[0].kind, static_cast<std::uint8_t>(SyncTaskKind::Add));
    EXPECT_EQ(first.first[1].path, L"/r/b");
    EXPECT_EQ(first.first[1].kind, static_cast<std::uint8_t>(SyncTaskKind::Delete));

    const auto all = queue.snapshot(10);
    ASSERT_EQ(all.first.size(), 4u);
    EXPECT_EQ(all.first[0].attempts, 0u);
    EXPECT_EQ(all.first[2].attempts, 1u);
    EXPECT_EQ(all.first[3].attempts, 2u);
    EXPECT_EQ(all.first[3].path, L"/r/c");
}

TEST(TaskOrderTest, RelatedPathsAndWhatMustFollow) {
    const auto add = static_cast<std::uint8_t>(SyncTaskKind::Add);
    const auto del = static_cast<std::uint8_t>(SyncTaskKind::Delete);
    const auto ren = static_cast<std::uint8_t>(SyncTaskKind::Rename);
    struct Case {
        std::uint8_t earlierKind;
        const wchar_t* earlier;
        std::uint8_t laterKind;
        const wchar_t* later;
        bool follows;
    };
    const Case cases[] = {
        {add, L"/r/a", add, L"/r/a", true},         // the same item
        {add, L"/r/a", add, L"/r/a/b.txt", true},   // a folder before what it holds
        {add, L"/r/a/b.txt", add, L"/r/a", true},   // and the other way round
        {add, L"/r/a", add, L"/r/ab.txt", false},   // a name that only begins alike
        {add, L"/r/a/x.txt", add, L"/r/b/x.txt", false},
        {add, L"/r/a", del, L"/r/z", false},        // unrelated items pass each other, whatever the kinds
        {del, L"/r/z", add, L"/r/a", false},
        {ren, L"/r/z", add, L"/r/a", false},
        {add, L"/r/a", 3, L"/r/z", false},
        {del, L"/r/a", add, L"/r/a", true},         // a delete before a new item of that name
        {ren, L"/r/a", 3, L"/r/a/b.txt", true},     // a folder's rename before what it holds
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.earlier, c.earlier + std::wcslen(c.earlier)) + " / " +
                     std::string(c.later, c.later + std::wcslen(c.later)));
        EXPECT_EQ(mustFollow(c.earlierKind, c.earlier, c.laterKind, c.later), c.follows);
    }
}

// Of a loaded queue, the tasks workers would take first (what an earlier run may have had
// under way): a child waits for its folder; unrelated items do not wait for each other.
TEST(TaskQueueTest, FirstRunnableAreTheTasksWorkersWouldTakeFirst) {
    TempDir dir;
    TaskQueue queue(dir.path() / "TaskQueueData.dat");
    queue.enqueue(*makeSyncTask(SyncTaskKind::Add, L"/r/folder", true));
    queue.enqueue(addTask(L"/r/folder/child"));
    queue.enqueue(addTask(L"/r/other"));
    queue.enqueue(*makeSyncTask(SyncTaskKind::Delete, L"/r/gone", false));
    queue.enqueue(addTask(L"/r/after-the-delete"));
    EXPECT_EQ(paths(queue.firstRunnable(16)),
              (std::vector<std::wstring>{L"/r/folder", L"/r/other", L"/r/gone", L"/r/after-the-delete"}));
    EXPECT_EQ(paths(queue.firstRunnable(1)), (std::vector<std::wstring>{L"/r/folder"}));
}

TEST(TaskQueueTest, SeveralWorkersRunUnrelatedTasksAtOnceAndKeepEachItemsOrder) {
    TempDir dir;
    TaskQueue queue(dir.path() / "TaskQueueData.dat");
    const std::vector<SyncTask> tasks = {
        *makeSyncTask(SyncTaskKind::Add, L"/r/folder", true),
        *makeSyncTask(SyncTaskKind::Add, L"/r/folder/1.txt", false),
        *makeSyncTask(SyncTaskKind::Add, L"/r/folder/2.txt", false),
        addTask(L"/r/x.txt"),
        addTask(L"/r/y.txt"),
        addTask(L"/r/x.txt"),  // queued again: after the first
        *makeSyncTask(SyncTaskKind::Delete, L"/r/old.txt", false),
        addTask(L"/r/z.txt"),
        addTask(L"/r/w.txt"),
        *makeSyncTask(SyncTaskKind::Rename, L"/r/y.txt", false),
        addTask(L"/r/v.txt"),
    };
    struct Span {
        std::chrono::steady_clock::time_point start, end;
    };
    std::mutex mu;
    std::map<std::size_t, Span> spans;  // by position in `tasks`
    std::map<std::wstring, std::size_t> nextOfPath;
    std::size_t running = 0, most = 0;
    Recorder done;
    auto work = [&](TaskQueue&, SyncTask& t) {
        std::size_t index = 0;
        {
            std::lock_guard<std::mutex> lock(mu);
            // The n-th run of a path is the n-th task of that path in the list.
            std::size_t seen = nextOfPath[t.pathText() + L"|" + std::to_wstring(t.kind)]++;
            for (index = 0; index < tasks.size(); ++index)
                if (tasks[index].pathText() == t.pathText() && tasks[index].kind == t.kind && seen-- == 0) break;
            spans[index].start = std::chrono::steady_clock::now();
            most = std::max(most, ++running);
        }
        std::this_thread::sleep_for(30ms);
        {
            std::lock_guard<std::mutex> lock(mu);
            spans[index].end = std::chrono::steady_clock::now();
            --running;
        }
        done.record(t);
    };
    for (const SyncTask& t : tasks) queue.enqueue(t);
    queue.start({work, work, work}, 4);
    ASSERT_TRUE(done.waitFor(tasks.size()));
    queue.stop();
    ASSERT_EQ(spans.size(), tasks.size());
    EXPECT_GE(most, 3u) << "unrelated adds run at once";
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        for (std::size_t j = i + 1; j < tasks.size(); ++j) {
            if (mustFollow(tasks[i].kind, tasks[i].pathText(), tasks[j].kind, tasks[j].pathText())) {
                EXPECT_LE(spans[i].end, spans[j].start) << i << " before " << j;
            }
        }
    }
}

}  // namespace
}  // namespace skyfold
