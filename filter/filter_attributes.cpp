// The cloud attributes programs see below the mount (user.cloud.*): the item's state, its
// identity, its pin and the progress of its transfer; of these only the pin can be set or
// removed, and content without a cloud copy is never unpinned.
// Threads: FUSE worker threads. mu_ guards the transfer properties read here; a StateLocks
// mutex serialises the pin's read-modify-write of the record. Errors: 0 or -errno.
#include "filter/cloud_filter.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <functional>
#include <string>

#include "filter/filter_detail.h"
#include "platform/text.h"

namespace skyfold {

using namespace filter_detail;

int CloudFilter::cloudAttribute(const std::string& rel, const std::string& name, std::string* value) {
    struct stat st {};
    if (int err = store_.status(rel, &st)) return -err;
    // The state a program reads is the settled one, never a hydration's before its record.
    if (name == "state") settleHydration(st.st_ino);
    StateRead record = store_.readRecord(rel);
    if (record.error) return -EIO;
    const PlaceholderState* state = record.present ? &record.state : nullptr;
    if (name == "state") {
        *value = stateText(state, S_ISDIR(st.st_mode));
        return 0;
    }
    if (name == "id") {
        if (state == nullptr || !state->placeholder) return -ENODATA;
        std::wstring id = decodeUtf16le(state->identity.data(), state->identity.size() / 2);
        if (!id.empty() && id.back() == L'\0') id.pop_back();
        *value = wideToUtf8(id);
        return 0;
    }
    if (name == "pin") {
        if (state == nullptr || state->pin == PinState::None) return -ENODATA;
        *value = state->pin == PinState::Pinned ? "pinned" : "unpinned";
        return 0;
    }
    if (name == "progress" || name == "transfer_status") {
        MutexLock lock(mu_);
        auto it = transferProperties_.find(st.st_ino);
        if (it == transferProperties_.end()) return -ENODATA;
        const TransferProperties& properties = it->second;
        *value = name == "progress" ? std::to_string(properties.completed) + "/" + std::to_string(properties.total)
                                    : std::to_string(properties.status);
        return 0;
    }
    return -ENODATA;
}

int CloudFilter::cloudAttributeNames(const std::string& rel, std::string* names) {
    struct stat st {};
    if (int err = store_.status(rel, &st)) return -err;
    StateRead record = store_.readRecord(rel);
    *names += std::string(kCloudPrefix) + "state" + '\0';
    if (record.present && record.state.placeholder) *names += std::string(kCloudPrefix) + "id" + '\0';
    if (record.present && record.state.pin != PinState::None) *names += std::string(kCloudPrefix) + "pin" + '\0';
    MutexLock lock(mu_);
    if (transferProperties_.count(st.st_ino)) {
        *names += std::string(kCloudPrefix) + "progress" + '\0';
        *names += std::string(kCloudPrefix) + "transfer_status" + '\0';
    }
    return 0;
}

int CloudFilter::rewriteRecord(const std::string& rel,
                               const std::function<int(const struct stat&, StateRead&)>& change) {
    struct stat st {};
    if (int err = store_.status(rel, &st)) return -err;
    MutexLock lock(stateLocks_.forInode(st.st_ino));
    StateRead record = store_.readRecord(rel);
    if (record.error) return -EIO;
    if (!record.present) record.state = PlaceholderState{};
    if (int r = change(st, record)) return r;
    int err = store_.writeRecord(rel, record.state);
    return err ? -err : 0;
}

int CloudFilter::setCloudAttribute(const std::string& rel, const std::string& name, std::string value, int flags) {
    if (name != "pin") return -EPERM;  // the identity and the state are the filter's
    while (!value.empty() && (value.back() == '\0' || value.back() == '\n')) value.pop_back();
    PinState pin;
    if (value == "pinned") {
        pin = PinState::Pinned;
    } else if (value == "unpinned") {
        pin = PinState::Unpinned;
    } else {
        return -EINVAL;
    }
    return rewriteRecord(rel, [&](const struct stat& st, StateRead& record) {
        const bool pinned = record.present && record.state.pin != PinState::None;
        if ((flags & XATTR_CREATE) && pinned) return -EEXIST;
        if ((flags & XATTR_REPLACE) && !pinned) return -ENODATA;
        // Unpinning asks for the content to go; content without a cloud copy never goes.
        if (pin == PinState::Unpinned && S_ISREG(st.st_mode) &&
            (!record.present || !record.state.placeholder || !record.state.inSync || !record.state.hasCloudIdentity())) {
            return -EPERM;
        }
        record.state.pin = pin;
        return 0;
    });
}

int CloudFilter::removeCloudAttribute(const std::string& rel, const std::string& name) {
    if (name != "pin") return -EPERM;
    return rewriteRecord(rel, [](const struct stat&, StateRead& record) {
        if (!record.present || record.state.pin == PinState::None) return -ENODATA;
        record.state.pin = PinState::None;
        return 0;
    });
}

}  // namespace skyfold
