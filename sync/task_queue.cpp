#include "sync/task_queue.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "log/log_statement.h"
#include "platform/known_folders.h"
#include "platform/text.h"
#include "sync/durable_file.h"
#include "sync/task_order.h"

namespace skyfold {
namespace {

// Where `path` is after the item at `from` moved to `to`: the same when it is neither that
// item nor below it.
std::optional<std::wstring> movedPath(const std::wstring& path, const std::wstring& from, const std::wstring& to) {
    if (path == from) return to;
    if (path.size() > from.size() && path.compare(0, from.size(), from) == 0 && path[from.size()] == L'/')
        return to + path.substr(from.size());
    return std::nullopt;
}

// The task with another path; a path too long for the record is carried in memory only.
SyncTask withPath(const SyncTask& task, const std::wstring& path) {
    SyncTask moved = task;
    moved.overlongPath.clear();
    if (!moved.setPath(path)) moved.overlongPath = path;
    return moved;
}

bool followsMoves(const SyncTask& task) {
    return task.kind == static_cast<std::uint8_t>(SyncTaskKind::Add) ||
           task.kind == static_cast<std::uint8_t>(SyncTaskKind::Update);
}

}  // namespace

TaskQueue& TaskQueue::instance() {
    // Never destroyed: producers on other threads may still enqueue while the process ends.
    // The client stops the worker explicitly before it disconnects the sync root.
    static TaskQueue* queue = new TaskQueue(defaultTaskFilePath());
    return *queue;
}

std::filesystem::path TaskQueue::defaultTaskFilePath() {
    return applicationFolder() / "TaskQueueData.dat";
}

TaskQueue::TaskQueue(std::filesystem::path taskFile)
    : taskFile_(std::move(taskFile)), renames_(std::filesystem::path(taskFile_) += ".renaming") {
    loadTaskFile();
}

TaskQueue::~TaskQueue() {
    stop();
    if (gate_ != nullptr) gate_->removeListener(gateListener_);
}

void TaskQueue::start(Processors processors, unsigned workers) {
    MutexLock life(lifecycleMu_);
    if (!workers_.empty()) return;
    {
        MutexLock lock(mu_);
        processors_ = std::move(processors);
        running_ = true;
    }
    for (unsigned i = 0; i < std::max(workers, 1u); ++i) workers_.emplace_back([this] { workerLoop(); });
}

void TaskQueue::stop() {
    MutexLock life(lifecycleMu_);
    {
        MutexLock lock(mu_);
        running_ = false;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
}

bool TaskQueue::isRunning() const {
    MutexLock lock(mu_);
    return running_;
}

TaskQueue::Entry TaskQueue::makeEntryLocked(const SyncTask& task) {
    Entry entry;
    entry.task = task;
    entry.seq = nextSeq_++;
    entry.path = task.pathText();
    return entry;
}

void TaskQueue::insertInOrderLocked(Entry entry) {
    const auto at = std::upper_bound(pending_.begin(), pending_.end(), entry.seq,
                                     [](std::uint64_t seq, const Entry& e) { return seq < e.seq; });
    pending_.insert(at, std::move(entry));
}

TaskQueue::InHand* TaskQueue::inHandOfCallerLocked() {
    const auto self = std::this_thread::get_id();
    for (InHand& entry : inHand_)
        if (entry.worker == self && !entry.returned) return &entry;
    return nullptr;
}

std::chrono::milliseconds TaskQueue::nextBackoffLocked(std::chrono::milliseconds last) const {
    if (last.count() <= 0) return firstBackoff_;
    return std::min(last * 2, longestBackoff_);
}

void TaskQueue::enqueue(const SyncTask& task) {
    MutexLock lock(mu_);
    pending_.push_back(makeEntryLocked(task));
    ++changes_;
    wake_.notify_all();
    // An intent has done its work once the task file holds the task; a task the file could
    // not take (a failed write, a path too long for a record) leaves the intent for the next
    // start to settle.
    if (!persist(lock) || task.memoryOnly()) return;
    if (task.kind == static_cast<std::uint8_t>(SyncTaskKind::Rename)) {
        // The task file holds the rename now: it pushes the new name whatever happens next.
        renames_.dropTo(task.pathText(), task.cloudIdText());
        return;
    }
    if (task.kind != static_cast<std::uint8_t>(SyncTaskKind::Delete) || intentCount_.load() == 0) return;
    // The task file holds the delete now: the intent of its item has done its work.
    const std::string item = task.cloudIdText();
    MutexLock intentsLock(intentsMu_);
    const auto kept = std::erase_if(intents_, [&item](const DeleteIntent& i) { return i.task.cloudIdText() == item; });
    if (kept != 0) persistIntentsLocked();
}

bool TaskQueue::noteDeleteIntent(const SyncTask& task, std::uint64_t inode) {
    MutexLock lock(intentsMu_);
    const std::string item = task.cloudIdText();
    std::erase_if(intents_, [&item](const DeleteIntent& i) { return i.task.cloudIdText() == item; });
    intents_.push_back({task, inode});
    return persistIntentsLocked();
}

void TaskQueue::dropDeleteIntent(const std::string& cloudId) {
    if (intentCount_.load() == 0) return;
    MutexLock lock(intentsMu_);
    if (std::erase_if(intents_, [&cloudId](const DeleteIntent& i) { return i.task.cloudIdText() == cloudId; }) != 0)
        persistIntentsLocked();
}

bool TaskQueue::noteRenameIntent(const RenameIntent& intent) { return renames_.note(intent); }

void TaskQueue::noteMove(const std::wstring& from, const std::wstring& to) {
    MutexLock lock(mu_);
    bool changed = false;
    for (Entry& entry : pending_) {
        if (!followsMoves(entry.task)) continue;
        if (auto now = movedPath(entry.path, from, to)) {
            entry.task = withPath(entry.task, *now);
            entry.path = std::move(*now);
            changed = true;
        }
    }
    for (InHand& hand : inHand_) {
        if (hand.returned || !followsMoves(hand.entry.task)) continue;
        if (auto now = movedPath(hand.entry.path, from, to)) {
            LogStatement(INF) << L"进行中的任务随项目移动: " << hand.entry.path << L" -> " << *now << std::endl;
            hand.entry.task = withPath(hand.entry.task, *now);
            hand.entry.path = std::move(*now);
            changed = true;  // the file holds tasks under way too
        }
    }
    if (!changed) return;
    ++changes_;
    persist(lock);
}

std::wstring TaskQueue::currentPath(const SyncTask& task) const {
    const auto self = std::this_thread::get_id();
    MutexLock lock(mu_);
    for (const InHand& hand : inHand_)
        if (hand.worker == self && !hand.returned) return hand.entry.path;
    return task.pathText();
}

SyncTask TaskQueue::followedMoves(const SyncTask& task, const InHand* hand) {
    if (hand == nullptr || hand->entry.path == task.pathText()) return task;
    return withPath(task, hand->entry.path);
}

void TaskQueue::dropRenameIntent(const std::string& cloudId, const std::wstring& from, const std::wstring& to) {
    renames_.drop(cloudId, from, to);
}

std::vector<TaskQueue::DeleteIntent> TaskQueue::deleteIntents() const {
    MutexLock lock(intentsMu_);
    return intents_;
}

std::filesystem::path TaskQueue::intentsFilePath() const {
    std::filesystem::path intents = taskFile_;
    intents += ".deleting";
    return intents;
}

bool TaskQueue::persistIntentsLocked() {
    intentCount_.store(intents_.size());
    std::string text;
    for (const DeleteIntent& intent : intents_) {
        const nlohmann::json entry = {{"dir", intent.task.isDirectory},
                                      {"path", wideToUtf8(intent.task.pathText())},
                                      {"cloudId", intent.task.cloudIdText()},
                                      {"parentFolderId", intent.task.parentFolderIdText()},
                                      {"inode", intent.inode}};
        text += entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        text += '\n';
    }
    if (replaceFileAtomically(intentsFilePath(), std::vector<unsigned char>(text.begin(), text.end()))) return true;
    LogStatementA(ERR) << "无法写入删除记录: " << intentsFilePath().string() << " " << std::strerror(errno) << std::endl;
    return false;
}

void TaskQueue::loadIntentsLocked() {
    intents_.clear();
    std::ifstream in(intentsFilePath(), std::ios::binary);
    std::string line;
    while (in && std::getline(in, line)) {
        const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
        // A line of any other shape (a damaged file, a hand edit) is passed over.
        if (!entry.is_object() || !entry.contains("path") || !entry.at("path").is_string() || !entry.contains("dir") ||
            !entry.at("dir").is_boolean() || !entry.contains("cloudId") || !entry.at("cloudId").is_string() ||
            !entry.contains("parentFolderId") || !entry.at("parentFolderId").is_string() || !entry.contains("inode") ||
            !entry.at("inode").is_number_unsigned())
            continue;
        std::optional<SyncTask> task = makeMemoryOnlySyncTask(SyncTaskKind::Delete, utf8ToWide(entry.at("path").get<std::string>()),
                                                              entry.at("dir").get<bool>());
        if (!task || !task->setCloudId(entry.at("cloudId").get<std::string>()) ||
            !task->setParentFolderId(entry.at("parentFolderId").get<std::string>()))
            continue;
        intents_.push_back({*task, entry.at("inode").get<std::uint64_t>(), true});
    }
    intentCount_.store(intents_.size());
}

bool TaskQueue::requeueForRetry(SyncTask& task, bool keepWhenGivenUp) {
    ++task.retryCount;
    const bool givenUp = task.retryCount >= MaxAttempts;
    MutexLock lock(mu_);
    InHand* hand = inHandOfCallerLocked();
    if (givenUp && !keepWhenGivenUp) {
        if (hand != nullptr) hand->returned = true;  // done with: not put back
        return false;
    }
    Entry entry = hand != nullptr ? hand->entry : makeEntryLocked(task);
    if (hand != nullptr) hand->returned = true;
    entry.task = followedMoves(task, hand);
    entry.path = entry.task.pathText();
    const auto now = Clock::now();
    if (givenUp) {
        // Kept, and tried again later with its count started anew.
        entry.givenUp = true;
        entry.task.retryCount = 0;
        entry.backoff = std::chrono::milliseconds(0);
        entry.notBefore = now + givenUpPause_;
    } else {
        entry.backoff = nextBackoffLocked(entry.backoff);
        entry.notBefore = now + entry.backoff;
    }
    entry.heldForService = false;
    insertInOrderLocked(std::move(entry));
    ++changes_;
    wake_.notify_all();
    persist(lock);
    return !givenUp;
}

void TaskQueue::holdForService(const SyncTask& task) {
    MutexLock lock(mu_);
    InHand* hand = inHandOfCallerLocked();
    Entry entry = hand != nullptr ? hand->entry : makeEntryLocked(task);
    if (hand != nullptr) {
        hand->held = true;
        hand->returned = true;
    }
    entry.task = followedMoves(task, hand);
    entry.path = entry.task.pathText();
    entry.backoff = nextBackoffLocked(entry.backoff);
    entry.notBefore = Clock::now() + entry.backoff;
    entry.heldForService = true;
    insertInOrderLocked(std::move(entry));
    ++changes_;
    persist(lock);
}

void TaskQueue::setTaskBackoff(std::chrono::milliseconds first, std::chrono::milliseconds longest,
                               std::chrono::milliseconds givenUp) {
    MutexLock lock(mu_);
    firstBackoff_ = first;
    longestBackoff_ = std::max(first, longest);
    givenUpPause_ = givenUp;
}

void TaskQueue::resumeNow() {
    {
        MutexLock lock(mu_);
        // The service answers: what waited only for it may go now.
        const auto now = Clock::now();
        for (Entry& entry : pending_)
            if (entry.heldForService && entry.notBefore > now) entry.notBefore = now;
        if (paused_) resumeRequested_ = true;
    }
    wake_.notify_all();
}

void TaskQueue::setServicePauses(std::chrono::milliseconds first, std::chrono::milliseconds longest) {
    MutexLock lock(mu_);
    firstPause_ = first;
    longestPause_ = std::max(first, longest);
    pause_ = first;
    // A task's own pauses follow the same steps unless set apart (setTaskBackoff).
    firstBackoff_ = first;
    longestBackoff_ = longestPause_;
}

std::chrono::milliseconds TaskQueue::nextServicePause() const {
    MutexLock lock(mu_);
    return pause_;
}

bool TaskQueue::isIdle() const {
    MutexLock lock(mu_);
    return pending_.empty() && inHand_.empty();
}

bool TaskQueue::isSettled() const {
    MutexLock lock(mu_);
    return inHand_.empty() && std::all_of(pending_.begin(), pending_.end(), [](const Entry& e) { return e.givenUp; });
}

std::size_t TaskQueue::tasksInHand() const {
    MutexLock lock(mu_);
    return inHand_.size();
}

bool TaskQueue::isPausedForService() const {
    MutexLock lock(mu_);
    return paused_;
}

std::vector<std::size_t> TaskQueue::runnableLocked(std::size_t most, Clock::time_point now,
                                                   std::optional<Clock::time_point>* wakeAt) const {
    // A look-ahead of a few hundred tasks finds work for every worker; the rest waits its turn.
    constexpr std::size_t LookAhead = 256;
    const std::size_t window = std::min(pending_.size(), LookAhead);
    std::vector<std::size_t> runnable;
    for (std::size_t i = 0; i < window && runnable.size() < most; ++i) {
        const Entry& candidate = pending_[i];
        bool blocked = false;
        for (const InHand& running : inHand_)
            if ((blocked = mustFollow(running.entry.task.kind, running.entry.path, candidate.task.kind, candidate.path)))
                break;
        // Tasks before this one, waiting or found runnable, come earlier in the list.
        for (std::size_t j = 0; !blocked && j < i; ++j)
            blocked = mustFollow(pending_[j].task.kind, pending_[j].path, candidate.task.kind, candidate.path);
        if (blocked) continue;
        if (candidate.notBefore > now) {
            // Waiting for its backoff: it holds back only the later tasks of its own item.
            if (wakeAt != nullptr && (!*wakeAt || candidate.notBefore < **wakeAt)) *wakeAt = candidate.notBefore;
            continue;
        }
        runnable.push_back(i);
    }
    return runnable;
}

std::vector<SyncTask> TaskQueue::firstRunnable(std::size_t most) const {
    MutexLock lock(mu_);
    std::vector<SyncTask> tasks;
    for (std::size_t i : runnableLocked(most, Clock::now())) tasks.push_back(pending_[i].task);
    return tasks;
}

void TaskQueue::workerLoop() {
    const auto self = std::this_thread::get_id();
    for (;;) {
        SyncTask task;
        {
            MutexLock lock(mu_);
            std::size_t index = std::string::npos;
            for (;;) {
                if (!running_) return;
                if (gate_ != nullptr && gate_->paused()) {
                    wake_.wait(lock.native());
                    continue;
                }
                const auto now = Clock::now();
                if (paused_) {
                    if (resumeRequested_ || now >= pauseEnd_) {
                        paused_ = false;
                        resumeRequested_ = false;
                        probing_ = true;
                        continue;
                    }
                    wake_.wait_until(lock.native(), pauseEnd_);
                    continue;
                }
                std::optional<Clock::time_point> wakeAt;
                if (!(probing_ && !inHand_.empty())) {
                    if (!probing_) {
                        const std::vector<std::size_t> next = runnableLocked(1, now, &wakeAt);
                        if (!next.empty()) {
                            index = next.front();
                            break;
                        }
                    } else {
                        // A probe takes the next task in turn after the one the last probe
                        // took, so that one task the service cannot take holds no other.
                        const std::vector<std::size_t> all = runnableLocked(pending_.size(), now, &wakeAt);
                        if (!all.empty()) {
                            index = all.front();
                            for (std::size_t i : all)
                                if (pending_[i].seq > lastProbeSeq_) {
                                    index = i;
                                    break;
                                }
                            lastProbeSeq_ = pending_[index].seq;
                            break;
                        }
                    }
                }
                if (wakeAt)
                    wake_.wait_until(lock.native(), *wakeAt);
                else
                    wake_.wait(lock.native());
            }
            Entry entry = std::move(pending_[index]);
            pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
            if (entry.givenUp) {
                LogStatement(INF) << L"已放弃的任务，重新尝试: " << entry.path << std::endl;
                entry.givenUp = false;
            }
            task = entry.task;
            inHand_.push_back({self, std::move(entry), pausesBegun_, false, false});
        }
        const Processor* processor = nullptr;
        if (task.kind == static_cast<std::uint8_t>(SyncTaskKind::Add)) processor = &processors_.add;
        if (task.kind == static_cast<std::uint8_t>(SyncTaskKind::Delete)) processor = &processors_.remove;
        if (task.kind == static_cast<std::uint8_t>(SyncTaskKind::Rename)) processor = &processors_.rename;
        if (task.kind == static_cast<std::uint8_t>(SyncTaskKind::Update)) processor = &processors_.update;
        if (processor && *processor) {
            try {
                (*processor)(*this, task);
            } catch (const std::exception& e) {
                LogStatementA(ERR) << "task processing failed: " << e.what() << std::endl;
            } catch (...) {
                LogStatementA(ERR) << "task processing failed" << std::endl;
            }
        }
        MutexLock lock(mu_);
        const auto entry = std::find_if(inHand_.begin(), inHand_.end(), [&](const InHand& e) { return e.worker == self; });
        const bool held = entry->held;
        const std::uint64_t pauses = entry->pauses;
        const std::uint64_t seq = entry->entry.seq;
        inHand_.erase(entry);
        // Only a task taken since the last pause began says something new about the service.
        if (pauses == pausesBegun_) {
            if (held) {
                ++pausesBegun_;
                paused_ = true;
                lastProbeSeq_ = seq;  // the probe after the pause takes the task after this one
                resumeRequested_ = false;
                pauseEnd_ = Clock::now() + pause_;
                pause_ = std::min(pause_ * 2, longestPause_);
            } else {
                pause_ = firstPause_;
                probing_ = false;
            }
        }
        ++changes_;
        wake_.notify_all();
        persist(lock);
    }
}

void TaskQueue::saveTaskFile() {
    MutexLock lock(mu_);
    ++changes_;
    persist(lock);
}

std::filesystem::path TaskQueue::idsFilePath() const {
    std::filesystem::path ids = taskFile_;
    ids += ".ids";
    return ids;
}

void TaskQueue::encodeLocked(std::vector<unsigned char>& bytes, std::string& ids) const {
    // The tasks under way stay in the file until their processing ends: a run that ends in
    // the middle (a crash, a kill) leaves them for the next one, which carries them out again,
    // instead of losing a delete or rename the user made while another task was queued. The
    // records keep the arrival order, so each item's tasks load in their order.
    std::vector<const Entry*> entries;
    entries.reserve(pending_.size() + inHand_.size());
    for (const Entry& pending : pending_) entries.push_back(&pending);
    for (const InHand& hand : inHand_)
        if (!hand.returned) entries.push_back(&hand.entry);  // a returned one is pending again
    std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) { return a->seq < b->seq; });
    bytes.reserve(entries.size() * TaskRecordSize);
    for (const Entry* kept : entries) {
        const Entry& pending = *kept;
        const SyncTask& task = pending.task;
        if (task.memoryOnly()) continue;  // its path does not fit a record
        const TaskRecord record = encodeTaskRecord(task);
        bytes.insert(bytes.end(), record.begin(), record.end());
        if (task.kind != static_cast<std::uint8_t>(SyncTaskKind::Delete) && !pending.givenUp) continue;
        nlohmann::json entry = {{"kind", task.kind},
                                {"dir", task.isDirectory},
                                {"path", wideToUtf8(pending.path)},
                                {"cloudId", task.cloudIdText()},
                                {"parentFolderId", task.parentFolderIdText()}};
        if (pending.givenUp) entry["givenUp"] = true;
        ids += entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        ids += '\n';
    }
}

bool TaskQueue::persist(MutexLock& lock) {
    const std::uint64_t wanted = changes_;
    while (written_ < wanted) {
        if (writing_) {
            written_cv_.wait(lock.native());
            continue;
        }
        // This rewrite covers every change made so far, those of other callers included. It runs
        // under mu_: whoever sees a task in the list finds it in the file.
        writing_ = true;
        const std::uint64_t covered = changes_;
        std::vector<unsigned char> bytes;
        std::string ids;
        encodeLocked(bytes, ids);
        const std::optional<std::string> savedIds = savedIds_;
        // The ids first: a task file never names a delete whose ids were not yet kept. The side
        // file is rewritten only when what it holds changes (most queues hold no delete).
        bool idsOk = true;
        bool idsWritten = false;
        if (!savedIds || *savedIds != ids) {
            idsOk = replaceFileAtomically(idsFilePath(), std::vector<unsigned char>(ids.begin(), ids.end()));
            idsWritten = idsOk;
        }
        const bool ok = idsOk && replaceFileAtomically(taskFile_, bytes);
        const int err = errno;
        if (idsWritten) savedIds_ = std::move(ids);
        // The previous file stays whole when a rewrite fails; say so once per run of failures.
        if (!ok && !lastSaveFailed_) {
            LogStatementA(ERR) << "无法写入任务文件: " << taskFile_.string() << " " << std::strerror(err)
                               << std::endl;
        }
        lastSaveFailed_ = !ok;
        written_ = covered;
        writing_ = false;
        written_cv_.notify_all();
    }
    return !lastSaveFailed_;
}

void TaskQueue::loadTaskFile() {
    MutexLock lock(mu_);
    pending_.clear();
    {
        MutexLock intentsLock(intentsMu_);
        loadIntentsLocked();
    }
    renames_.load();
    std::ifstream in(taskFile_, std::ios::binary);
    if (!in) return;
    TaskRecord record{};
    std::size_t index = 0;
    while (in.read(reinterpret_cast<char*>(record.data()), record.size())) {
        if (auto task = decodeTaskRecord(record)) {
            pending_.push_back(makeEntryLocked(*task));
        } else {
            LogStatementA(ERR) << "任务文件记录无效，已跳过: 第 " << index << " 条 ("
                               << taskFile_.string() << ")" << std::endl;
        }
        ++index;
    }
    loadIdsLocked();
}

void TaskQueue::loadIdsLocked() {
    std::ifstream in(idsFilePath(), std::ios::binary);
    if (!in) return;
    std::vector<nlohmann::json> entries;
    std::string line;
    while (std::getline(in, line)) {
        nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
        // A line of any other shape (a damaged file, a hand edit) is passed over.
        auto is = [&entry](const char* key, nlohmann::json::value_t type) {
            return entry.contains(key) && entry.at(key).type() == type;
        };
        using T = nlohmann::json::value_t;
        if (entry.is_object() && (is("kind", T::number_unsigned) || is("kind", T::number_integer)) &&
            is("dir", T::boolean) && is("path", T::string) && is("cloudId", T::string) &&
            is("parentFolderId", T::string))
            entries.push_back(std::move(entry));
    }
    if (entries.empty()) return;
    std::vector<bool> used(entries.size(), false);
    for (Entry& pending : pending_) {
        SyncTask& task = pending.task;
        const std::string path = wideToUtf8(pending.path);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const nlohmann::json& e = entries[i];
            if (used[i] || e.value("kind", -1) != task.kind || e.value("dir", false) != task.isDirectory ||
                e.value("path", std::string()) != path)
                continue;
            used[i] = true;
            if (task.kind == static_cast<std::uint8_t>(SyncTaskKind::Delete)) {
                task.setCloudId(e.value("cloudId", std::string()));
                task.setParentFolderId(e.value("parentFolderId", std::string()));
            }
            // A task the ended run had given up is tried again now, from its first attempt.
            if (e.value("givenUp", false))
                LogStatement(INF) << L"上次运行已放弃的任务，重新尝试: " << pending.path << std::endl;
            break;
        }
    }
}

std::vector<SyncTask> TaskQueue::pendingTasks() const {
    MutexLock lock(mu_);
    // What is shown is in the task file: a rewrite under way for a change is waited for.
    const std::uint64_t shown = changes_;
    while (written_ < shown) written_cv_.wait(lock.native());
    std::vector<SyncTask> tasks;
    tasks.reserve(pending_.size());
    for (const Entry& entry : pending_) tasks.push_back(entry.task);
    return tasks;
}

std::vector<std::wstring> TaskQueue::queuedAddPaths() const {
    constexpr auto add = static_cast<std::uint8_t>(SyncTaskKind::Add);
    MutexLock lock(mu_);
    std::vector<std::wstring> paths;
    for (const Entry& entry : pending_)
        if (entry.task.kind == add) paths.push_back(entry.path);
    for (const InHand& hand : inHand_)
        if (hand.entry.task.kind == add && !hand.returned) paths.push_back(hand.entry.path);
    return paths;
}

TaskQueue::Snapshot TaskQueue::snapshot(std::size_t firstCount) const {
    Snapshot result;
    MutexLock lock(mu_);
    // Tasks under way are waiting too (their items are not saved yet); they come first.
    std::size_t underWay = 0;
    for (const InHand& running : inHand_) {
        if (running.returned) continue;  // back in the pending list
        ++underWay;
        if (result.first.size() < firstCount)
            result.first.push_back({running.entry.path, running.entry.task.kind, running.entry.task.retryCount, false});
    }
    result.count = underWay + pending_.size();
    for (const Entry& entry : pending_) {
        if (result.first.size() >= firstCount) break;
        result.first.push_back({entry.path, entry.task.kind, entry.task.retryCount, entry.givenUp});
    }
    return result;
}

}  // namespace skyfold
