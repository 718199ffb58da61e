/*
 * Keeps ERR texts, trimmed and limited in length, in a bounded deque that drops the oldest entry
 * once five are held. snapshot copies them under the same lock.
 */
#include "log/recent_errors.h"

#include <utility>

namespace skyfold {

RecentErrors& RecentErrors::instance() {
    static RecentErrors* errors = new RecentErrors();  // never destroyed: statements may run at exit
    return *errors;
}

void RecentErrors::record(std::string text, std::chrono::system_clock::time_point time) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // If byte 300 is the second byte of a character, cut moves back to where that character
    // starts; the three-byte ellipsis can then take the text past MaxTextBytes.
    if (text.size() > MaxTextBytes) {
        std::size_t cut = MaxTextBytes;
        // Never in the middle of a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
        text += "…";
    }
    MutexLock lock(mu_);
    if (entries_.size() == Capacity) entries_.pop_front();
    entries_.push_back(Entry{time, std::move(text)});
}

std::vector<RecentErrors::Entry> RecentErrors::snapshot() const {
    MutexLock lock(mu_);
    return {entries_.begin(), entries_.end()};
}

}  // namespace skyfold
