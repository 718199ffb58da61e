/*
 * Keeps the request log in a mutex-guarded deque. add() trims from the front past kMaxEntries, and
 * snapshot() copies the entries into a JSON array under the lock.
 */
#include "emulator/request_log.h"

namespace skyfold::emulator {

void RequestLog::add(nlohmann::json entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
    while (entries_.size() > kMaxEntries) entries_.pop_front();
}

nlohmann::json RequestLog::snapshot() {
    std::lock_guard lock(mu_);
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : entries_) out.push_back(e);
    return out;
}

void RequestLog::clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
}

}  // namespace skyfold::emulator
