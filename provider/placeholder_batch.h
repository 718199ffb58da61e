// A listing's answer to the filter: the placeholders to make for the cloud items of one
// folder listing, and the TRANSFER_PLACEHOLDERS that hands them over. OnFetchPlaceholders
// builds one per listing; the listing fuzzer drives the same conversion.
//
// A batch owns the names and identities its entries point to, so it must outlive the
// answer. Not thread-safe: one batch per listing. answerListing logs a refused answer.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "cloud/cloud_item.h"
#include "platform/cloudfiles/cloud_files.h"

namespace skyfold {

class PlaceholderBatch {
public:
    // One placeholder for `item` as the listing gives it: a folder on demand, or a file in
    // sync with the listed size; its time is the item's "lastModified" where it has one.
    void add(const CloudItem& item);
    std::vector<CF_PLACEHOLDER_CREATE_INFO>& entries() { return entries_; }

private:
    // Deques keep the addresses of their elements when they grow.
    std::deque<std::wstring> names_;
    std::deque<std::string> identities_;
    std::vector<CF_PLACEHOLDER_CREATE_INFO> entries_;
};

// Answers the listing request of `info` with the batch's entries, `status` and `flags`.
void answerListing(const CF_CALLBACK_INFO& info, PlaceholderBatch& batch, NTSTATUS status, std::uint32_t flags);

}  // namespace skyfold
