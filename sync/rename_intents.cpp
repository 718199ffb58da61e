/*
 * Keeps the pending renames in memory and mirrors them to a JSON-lines file. load replaces the
 * list with the file's valid lines. note and the drop calls change the list under mu_, and each
 * change rewrites the whole file through persistLocked. all hands back a copy. count_ follows the
 * list size after each load and write, so dropIf can return without locking when nothing is kept.
 */
#include "sync/rename_intents.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "log/log_statement.h"
#include "platform/text.h"
#include "sync/durable_file.h"

namespace skyfold {

RenameIntents::RenameIntents(std::filesystem::path file) : file_(std::move(file)) {}

void RenameIntents::load() {
    std::vector<RenameIntent> loaded;
    std::size_t skipped = 0;
    // A missing or unreadable file gives a failed stream, so the loop does not run and the list
    // ends up empty.
    std::ifstream in(file_, std::ios::binary);
    std::string line;
    while (in && std::getline(in, line)) {
        // With exceptions off, text that does not parse gives a discarded value. That value is not
        // an object, so it is counted as skipped.
        const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
        auto is = [&entry](const char* key, nlohmann::json::value_t type) {
            return entry.contains(key) && entry.at(key).type() == type;
        };
        using T = nlohmann::json::value_t;
        // A line of any other shape (a damaged file, a hand edit) is passed over.
        if (!entry.is_object() || !is("from", T::string) || !is("to", T::string) || !is("dir", T::boolean) ||
            !is("cloudId", T::string) || !is("inode", T::number_unsigned)) {
            ++skipped;
            continue;
        }
        const std::string from = entry.at("from").get<std::string>(), to = entry.at("to").get<std::string>();
        // Empty names, and names with embedded NULs, are rejected even when the JSON shape is
        // right.
        if (from.empty() || to.empty() || from.find('\0') != std::string::npos || to.find('\0') != std::string::npos) {
            ++skipped;
            continue;
        }
        RenameIntent intent;
        intent.from = utf8ToWide(from);
        intent.to = utf8ToWide(to);
        intent.isDirectory = entry.at("dir").get<bool>();
        intent.cloudId = entry.at("cloudId").get<std::string>();
        intent.inode = entry.at("inode").get<std::uint64_t>();
        intent.fromEarlierRun = true;
        loaded.push_back(std::move(intent));
    }
    if (skipped != 0)
        LogStatementA(ERR) << "重命名记录无效，已跳过 " << skipped << " 行 (" << file_.string() << ")" << std::endl;
    // The file is read without the lock; mu_ is held only to swap in the new list.
    MutexLock lock(mu_);
    intents_ = std::move(loaded);
    count_.store(intents_.size());
}

bool RenameIntents::note(RenameIntent intent) {
    intent.fromEarlierRun = false;
    MutexLock lock(mu_);
    // An earlier intent for the same cloud id and names is replaced, and the new one goes to the
    // end. The list keeps the change even when the write fails.
    std::erase_if(intents_, [&](const RenameIntent& i) {
        return i.cloudId == intent.cloudId && i.from == intent.from && i.to == intent.to;
    });
    intents_.push_back(std::move(intent));
    return persistLocked();
}

template <class Pred>
void RenameIntents::dropIf(Pred pred) {
    // Without taking mu_, it returns at once when count_ shows nothing kept.
    if (count_.load() == 0) return;
    MutexLock lock(mu_);
    // The file is rewritten only when something was removed. A failed write is logged by
    // persistLocked and not reported to the caller.
    if (std::erase_if(intents_, pred) != 0) persistLocked();
}

void RenameIntents::drop(const std::string& cloudId, const std::wstring& from, const std::wstring& to) {
    dropIf([&](const RenameIntent& i) { return i.cloudId == cloudId && i.from == from && i.to == to; });
}

void RenameIntents::dropTo(const std::wstring& to, const std::string& cloudId) {
    dropIf([&](const RenameIntent& i) { return i.to == to && (cloudId.empty() || i.cloudId == cloudId); });
}

std::vector<RenameIntent> RenameIntents::all() const {
    MutexLock lock(mu_);
    return intents_;
}

bool RenameIntents::persistLocked() {
    count_.store(intents_.size());
    std::string text;
    for (const RenameIntent& intent : intents_) {
        const nlohmann::json entry = {{"from", wideToUtf8(intent.from)}, {"to", wideToUtf8(intent.to)},
                                      {"dir", intent.isDirectory},       {"cloudId", intent.cloudId},
                                      {"inode", intent.inode}};
        // With the replace handler, invalid UTF-8 in a cloud id is written as the replacement
        // character instead of throwing.
        text += entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        text += '\n';
    }
    // Each call writes the whole list, so an empty list leaves an empty file.
    if (replaceFileAtomically(file_, std::vector<unsigned char>(text.begin(), text.end()))) return true;
    LogStatementA(ERR) << "无法写入重命名记录: " << file_.string() << " " << std::strerror(errno) << std::endl;
    return false;
}

}  // namespace skyfold
