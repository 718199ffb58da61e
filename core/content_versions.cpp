/*
 * Keeps three bounded records under one mutex: the object name each cloud item's content was
 * stored as, the items renamed here, and the items created here. Each record pairs a lookup
 * container with a deque of ids in insertion order. A new id is appended, and past MaxEntries the
 * oldest ids are evicted from both containers. Updating an existing entry does not move it in the
 * order, so eviction follows first insertion, not last use.
 */
#include "core/content_versions.h"

namespace skyfold {

ContentVersions& ContentVersions::instance() {
    static ContentVersions* versions = new ContentVersions();  // never destroyed: used until exit
    return *versions;
}

void ContentVersions::noteVersion(const std::string& cloudId, const std::string& objectName) {
    if (cloudId.empty() || objectName.empty()) return;
    MutexLock lock(mu_);
    // insert_or_assign replaces the object name of a known id without appending that id again, so
    // versionOrder_ holds each id once and matches versions_ in size.
    const auto [it, added] = versions_.insert_or_assign(cloudId, objectName);
    if (!added) return;
    versionOrder_.push_back(cloudId);
    while (versionOrder_.size() > MaxEntries) {
        versions_.erase(versionOrder_.front());
        versionOrder_.pop_front();
    }
}

std::optional<std::string> ContentVersions::version(const std::string& cloudId) const {
    MutexLock lock(mu_);
    const auto it = versions_.find(cloudId);
    if (it == versions_.end()) return std::nullopt;
    return it->second;
}

void ContentVersions::noteRenamed(const std::string& cloudId) {
    if (cloudId.empty()) return;
    MutexLock lock(mu_);
    if (!renamed_.insert(cloudId).second) return;
    renamedOrder_.push_back(cloudId);
    while (renamedOrder_.size() > MaxEntries) {
        renamed_.erase(renamedOrder_.front());
        renamedOrder_.pop_front();
    }
}

bool ContentVersions::renamedHere(const std::string& cloudId) const {
    MutexLock lock(mu_);
    return renamed_.count(cloudId) != 0;
}

void ContentVersions::forgetRenamed(const std::string& cloudId) {
    MutexLock lock(mu_);
    // The order list keeps its entry until it falls out; erasing a missing name is harmless.
    renamed_.erase(cloudId);
}

void ContentVersions::noteCreatedHere(const std::string& cloudId) {
    if (cloudId.empty()) return;
    MutexLock lock(mu_);
    // A repeated id is ignored, and created_ loses entries only through eviction, so created_ and
    // createdOrder_ keep the same size.
    if (!created_.insert(cloudId).second) return;
    createdOrder_.push_back(cloudId);
    while (createdOrder_.size() > MaxEntries) {
        created_.erase(createdOrder_.front());
        createdOrder_.pop_front();
    }
}

bool ContentVersions::createdHere(const std::string& cloudId) const {
    MutexLock lock(mu_);
    return created_.count(cloudId) != 0;
}

}  // namespace skyfold
