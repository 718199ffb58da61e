// Which cloud version of a file's content this client holds, and which items it renamed.
//
// A rename saves only the item's name and folder, and a service may stamp the item with a new
// "lastModified" for it: a listing then shows a changed time, as it would for a new version
// saved on another device. To tell the two apart without adding anything to the rename, the
// client remembers the object name ("fileUrl") of the content each file was hydrated from or
// saved as, and which items it renamed; only for such an item with a changed time does it ask
// the service for the details and compare the object name.
//
// It also remembers which items this client created, so that an item it saved under a name
// another device's item took first can be renamed by this client alone.
//
// One process-wide instance; every method may be called from any thread (one lock inside,
// never held while calling out). Bounded: the oldest entries are forgotten past MaxEntries,
// which only costs a detail request or a harmless refresh of a placeholder's time later.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/thread_annotations.h"

namespace skyfold {

class ContentVersions {
public:
    static constexpr std::size_t MaxEntries = 65536;

    static ContentVersions& instance();

    // The item's local content is the cloud's version stored as `objectName`.
    void noteVersion(const std::string& cloudId, const std::string& objectName) EXCLUDES(mu_);
    std::optional<std::string> version(const std::string& cloudId) const EXCLUDES(mu_);
    // This client saved a new name or folder for the item.
    void noteRenamed(const std::string& cloudId) EXCLUDES(mu_);
    bool renamedHere(const std::string& cloudId) const EXCLUDES(mu_);
    // The item's time in the cloud is known again (its rename's time taken, or a new version).
    void forgetRenamed(const std::string& cloudId) EXCLUDES(mu_);
    // This client's creating save made the item (this run).
    void noteCreatedHere(const std::string& cloudId) EXCLUDES(mu_);
    bool createdHere(const std::string& cloudId) const EXCLUDES(mu_);

private:
    mutable Mutex mu_;
    std::unordered_map<std::string, std::string> versions_ GUARDED_BY(mu_);
    std::deque<std::string> versionOrder_ GUARDED_BY(mu_);
    std::unordered_set<std::string> renamed_ GUARDED_BY(mu_);
    std::deque<std::string> renamedOrder_ GUARDED_BY(mu_);
    std::unordered_set<std::string> created_ GUARDED_BY(mu_);
    std::deque<std::string> createdOrder_ GUARDED_BY(mu_);
};

}  // namespace skyfold
