// This process's own access to the items below a connected sync root: each call finds the
// filter of the path and works on its item store (item_store.h), never through the mount.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "filter/cloud_filter.h"
#include "filter/cloud_files.h"
#include "filter/filter_detail.h"

namespace skyfold {

using namespace filter_detail;

// Drops the filter's cached view of the item so the next look reads the store; a path with no
// filter changes nothing.
void syncRootItemChangedInStore(const std::filesystem::path& path) {
    std::string rel;
    if (auto filter = filterForPath(path, &rel)) filter->forgetCached(rel);
}

// ENXIO when no filter is found for the path.
int statSyncRootItem(const std::filesystem::path& path, struct stat* st) {
    if (st == nullptr) return EINVAL;
    std::string rel;
    auto filter = filterForPath(path, &rel);
    if (!filter) return ENXIO;
    return filter->store().status(rel, st);
}

// Only names are returned, in the order the store lists them.
int listSyncRootFolder(const std::filesystem::path& folder, std::vector<std::string>* names) {
    if (names == nullptr) return EINVAL;
    std::string rel;
    auto filter = filterForPath(folder, &rel);
    if (!filter) return ENXIO;
    std::vector<StoreEntry> entries;
    if (int err = filter->store().list(rel, &entries)) return err;
    names->clear();
    names->reserve(entries.size());
    for (StoreEntry& entry : entries) names->push_back(std::move(entry.name));
    return 0;
}

// error may be null; the item is always opened read-only.
UniqueFd openSyncRootItem(const std::filesystem::path& path, int* error) {
    int ignored = 0;
    if (error == nullptr) error = &ignored;
    std::string rel;
    auto filter = filterForPath(path, &rel);
    if (!filter) {
        *error = ENXIO;
        return UniqueFd();
    }
    return filter->store().open(rel, O_RDONLY, error);
}

int moveSyncRootItem(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) {
    std::string fromRel, toRel;
    auto source = filterForPath(from, &fromRel);
    auto target = filterForPath(to, &toRel);
    if (!source || !target) return ENXIO;
    // Both paths must belong to the same filter, else EXDEV.
    if (source != target) return EXDEV;
    const int err = source->store().rename(fromRel, toRel, replace ? 0u : RENAME_NOREPLACE);
    // Both names are dropped from the cache only when the rename succeeded.
    if (err == 0) {
        source->forgetCached(fromRel);
        source->forgetCached(toRel);
    }
    return err;
}

// Removes an item and all it holds through the store, keeping the first error but going on with
// the rest; items already gone count as removed.
int removeSyncRootItem(const std::filesystem::path& path) {
    std::string rel;
    auto filter = filterForPath(path, &rel);
    if (!filter) return ENXIO;
    if (rel == "/") return EINVAL;
    ItemStore& store = filter->store();
    // Depth first: a folder goes once what it holds is gone.
    std::vector<std::pair<std::string, bool>> pending{{rel, false}};
    int result = 0;
    while (!pending.empty()) {
        auto [item, expanded] = pending.back();
        struct stat st {};
        // ENOENT means already gone; another error is kept and the entry dropped.
        if (int err = store.status(item, &st)) {
            pending.pop_back();
            if (err != ENOENT && result == 0) result = err;
            continue;
        }
        if (S_ISDIR(st.st_mode) && !expanded) {
            pending.back().second = true;
            std::vector<StoreEntry> entries;
            if (int err = store.list(item, &entries)) {
                if (result == 0) result = err;
                // The folder stays marked as expanded, so the next pass tries to remove it as it
                // is.
                continue;
            }
            for (const StoreEntry& entry : entries) pending.emplace_back(joinRel(item, entry.name), false);
            continue;
        }
        pending.pop_back();
        const int err = store.remove(item);
        if (err != 0 && err != ENOENT && result == 0) result = err;
    }
    // The cache is dropped even when some removal failed.
    filter->forgetCached(rel);
    return result;
}

int moveSyncRootItemOut(const std::filesystem::path& path, const std::filesystem::path& destination) {
    std::string rel;
    auto filter = filterForPath(path, &rel);
    if (!filter) return ENXIO;
    if (rel == "/") return EINVAL;
    std::string ignored;
    // A destination under any filter is refused with EXDEV.
    if (filterForPath(destination, &ignored)) return EXDEV;  // into a sync root: a move inside it
    const int err = filter->store().moveOut(rel, destination.string());
    if (err == 0) filter->forgetCached(rel);
    return err;
}

// The names are held in rest in reverse, the last name first, so the loop ends with that name
// unwalked: "/a/b/c" gives {c, b, a}, a and b are looked at, and c is joined as written.
int CloudFilter::resolveLinks(const std::string& rel, std::string* resolved, bool* outside) {
    // The folders on the way, each looked at in the store; the last name is kept as it is.
    std::vector<std::string> rest;
    for (std::string at = rel; at != "/"; at = parentOf(at)) rest.push_back(at.substr(at.rfind('/') + 1));
    std::string folder = "/";
    *outside = false;
    int links = 0;
    while (rest.size() > 1) {
        const std::string name = rest.back();
        rest.pop_back();
        // ".." steps to the parent of the folder reached so far, not of the written path.
        if (name == "..") {
            folder = parentOf(folder);
            continue;
        }
        if (name == "." || name.empty()) continue;
        const std::string next = joinRel(folder, name);
        struct stat st {};
        int err = store_.status(next, &st);
        if (err == 0 && S_ISLNK(st.st_mode)) {
            // The 41st link followed on one walk gives ELOOP.
            if (++links > 40) return ELOOP;
            std::string target;
            if (int linkErr = store_.readLink(next, &target)) return linkErr;
            if (!target.empty() && target[0] == '/') {
                // An absolute target is mapped into the sync root; empty means it points outside.
                const std::string below = relativePath(target);
                if (below.empty()) {
                    // Out of the sync root: the rest of the way is the system's.
                    std::filesystem::path out = std::filesystem::path(target).lexically_normal();
                    // The names still to walk, the last one included, are appended to the outside
                    // path.
                    while (!rest.empty()) {
                        out /= rest.back();
                        rest.pop_back();
                    }
                    *resolved = out.lexically_normal().string();
                    *outside = true;
                    return 0;
                }
                // A target at or below the root restarts the walk from "/".
                folder.assign(1, '/');
                target = below == "/" ? std::string() : below.substr(1);
            }
            // The target's parts are walked next, from the folder that holds the link.
            std::vector<std::string> parts;
            // Splits the target on '/', skipping empty parts from doubled or trailing slashes; an
            // empty target gives no parts.
            for (std::size_t at = 0; at <= target.size();) {
                std::size_t end = target.find('/', at);
                if (end == std::string::npos) end = target.size();
                if (end > at) parts.push_back(target.substr(at, end - at));
                at = end + 1;
            }
            // Pushed in reverse so the target's first part is walked next.
            for (auto it = parts.rbegin(); it != parts.rend(); ++it) rest.push_back(*it);
            continue;
        }
        if (err != 0 && err != ENOENT) return err;
        folder = next;
        // A missing folder ends the walk: resolved still gets the path as written, and ENOENT is
        // returned.
        if (err == ENOENT) {
            // Missing on the way: the rest stays as it is written.
            while (rest.size() > 1) {
                folder = joinRel(folder, rest.back());
                rest.pop_back();
            }
            *resolved = rest.empty() ? folder : joinRel(folder, rest.back());
            return ENOENT;
        }
    }
    *resolved = rest.empty() ? folder : joinRel(folder, rest.back());
    return 0;
}

// Gives where an item really is: under the mount path when its links stay in the sync root, else
// the system path they lead to.
int syncRootItemLocation(const std::filesystem::path& path, std::filesystem::path* location) {
    if (location == nullptr) return EINVAL;
    std::string rel;
    auto filter = filterForPath(path, &rel);
    if (!filter) return ENXIO;
    std::string resolved;
    bool outside = false;
    const int err = filter->resolveLinks(rel, &resolved, &outside);
    // ENOENT still sets the location and is returned with it, so a caller gets the path a missing
    // item would have.
    if (err != 0 && err != ENOENT) return err;
    if (outside) {
        *location = resolved;
    } else {
        *location = resolved == "/" ? filter->mountPath() : filter->mountPath() / resolved.substr(1);
    }
    return err;
}

}  // namespace skyfold
