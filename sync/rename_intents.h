// The renames about to happen locally, kept in a file of their own beside the task file
// ("<task file>.renaming", one JSON object a line, replaced atomically and flushed) from the
// moment the provider allows a rename until the new name has reached the cloud or the Rename
// task that pushes it is in the task file. The engine settles what a run that ended left
// there when it starts (SyncEngine::settleRenameIntents).
//
// A missing file loads as none; a line of any other shape is skipped (logged), the others
// still load. Readers of the task file alone never look at this file.
//
// Threads: every call may come from any thread. mu_ guards the list and every write of the
// file; the count is readable without it, so that with nothing kept a drop costs no wait.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/task_sink.h"
#include "platform/thread_annotations.h"

namespace skyfold {

class RenameIntents {
public:
    // Intents on `file`, not loaded yet.
    explicit RenameIntents(std::filesystem::path file);
    RenameIntents(const RenameIntents&) = delete;
    RenameIntents& operator=(const RenameIntents&) = delete;

    // Replaces the list with the file's (each marked as left by an earlier run).
    void load();
    // Keeps `intent` (in place of one of the same item, by its cloud id, with the same from
    // and to) and writes the file before returning; false when the file could not be written
    // (logged).
    bool note(RenameIntent intent);
    // Drops the intent of the item with `cloudId` from `from` to `to`; another item's rename
    // between the same names is kept.
    void drop(const std::string& cloudId, const std::wstring& from, const std::wstring& to);
    // Drops the intents of the item with `cloudId` whose new name is `to` (its Rename task is
    // in the task file); an empty `cloudId` (a task read back from the task file, which keeps
    // no ids for renames) drops those of every item with that new name.
    void dropTo(const std::wstring& to, const std::string& cloudId);
    std::vector<RenameIntent> all() const;
    const std::filesystem::path& filePath() const { return file_; }

private:
    template <class Pred>
    void dropIf(Pred pred);
    bool persistLocked() REQUIRES(mu_);

    const std::filesystem::path file_;
    mutable Mutex mu_;
    std::vector<RenameIntent> intents_ GUARDED_BY(mu_);
    std::atomic<std::size_t> count_{0};
};

}  // namespace skyfold
