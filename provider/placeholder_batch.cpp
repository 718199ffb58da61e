/*
 * Collects the listing's entries as placeholder-creation records and sends them to the filter in
 * one TRANSFER_PLACEHOLDERS operation. Names (wide, each NUL-terminated) and identities each sit
 * in one shared buffer, and each record keeps only its offsets into them. The record pointers are
 * filled in by entries(), after every add. answerListing calls entries() itself, so it also
 * answers an empty batch with a given status.
 */
#include "provider/placeholder_batch.h"

#include <limits>
#include <optional>
#include <ostream>

#include "log/log_statement.h"
#include "platform/text.h"
#include "provider/placeholder_identity.h"

namespace skyfold {

namespace {

// Milliseconds since the Unix epoch as a basic-info time (100 ns units since 1601); 0, which
// leaves the platform's time of creation, when there is none or it does not fit.
std::int64_t fileTimeOf(const std::optional<std::int64_t>& unixMs) {
    constexpr std::int64_t UnixEpoch = 116444736000000000;  // 1970-01-01 in those units
    constexpr std::int64_t PerMs = 10000;
    // The upper bound keeps UnixEpoch + ms * PerMs inside int64; for example, 1000 ms gives
    // UnixEpoch + 10,000,000.
    if (!unixMs || *unixMs < 0 || *unixMs > (std::numeric_limits<std::int64_t>::max() - UnixEpoch) / PerMs) return 0;
    return UnixEpoch + *unixMs * PerMs;
}

}  // namespace

void PlaceholderBatch::reserve(std::size_t count) {
    entries_.reserve(count);
    texts_.reserve(count);
}

void PlaceholderBatch::add(const CloudItem& item) {
    const std::wstring name = utf8ToWide(item.name);
    const std::string identity = placeholderIdentity(utf8ToWide(item.cloudId));
    // Offsets are stored instead of pointers: appending can move names_ and identities_, so
    // addresses are taken only in entries().
    texts_.push_back({names_.size(), identities_.size()});
    names_.append(name.c_str(), name.size() + 1);  // with its NUL
    identities_ += identity;
    CF_PLACEHOLDER_CREATE_INFO entry;
    entry.FsMetadata.BasicInfo.FileAttributes = item.isFolder() ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    entry.FsMetadata.FileSize = item.fileSize;
    // Shown as when the item was last saved; without that, the time of this listing.
    entry.FsMetadata.BasicInfo.LastWriteTime = fileTimeOf(item.lastModified);
    entry.FileIdentityLength = static_cast<std::uint32_t>(identity.size());
    entry.Flags = item.isFolder() ? CF_PLACEHOLDER_CREATE_FLAG_NONE : CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    entries_.push_back(entry);
}

std::vector<CF_PLACEHOLDER_CREATE_INFO>& PlaceholderBatch::entries() {
    // The pointers are rebuilt on each call and hold only until the next add.
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        entries_[i].RelativeFileName = names_.data() + texts_[i].name;
        entries_[i].FileIdentity = identities_.data() + texts_[i].identity;
    }
    return entries_;
}

void answerListing(const CF_CALLBACK_INFO& info, PlaceholderBatch& batch, NTSTATUS status, std::uint32_t flags) {
    CF_OPERATION_INFO op;
    op.Type = CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS;
    op.ConnectionKey = info.ConnectionKey;
    op.TransferKey = info.TransferKey;
    CF_OPERATION_PARAMETERS params;
    auto& transfer = params.TransferPlaceholders;
    transfer.Flags = flags;
    transfer.CompletionStatus = status;
    std::vector<CF_PLACEHOLDER_CREATE_INFO>& entries = batch.entries();
    // The whole batch goes in one transfer: the total count equals this count, and an empty batch
    // sends a null array.
    transfer.PlaceholderTotalCount = static_cast<std::int64_t>(entries.size());
    transfer.PlaceholderCount = static_cast<std::uint32_t>(entries.size());
    transfer.PlaceholderArray = entries.empty() ? nullptr : entries.data();
    transfer.EntriesProcessed = 0;
    const HRESULT hr = CfExecute(&op, &params);
    // A failure is only logged; the caller gets no result.
    if (hr != S_OK) {
        LogStatement(ERR) << L"CfExecute 失败: 0x" << std::hex << static_cast<std::uint32_t>(hr) << std::endl;
    }
}

}  // namespace skyfold
