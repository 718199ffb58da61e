// A listing's answer to the filter: the placeholders to make for the cloud items of one
// folder listing, and the TRANSFER_PLACEHOLDERS that hands them over. OnFetchPlaceholders
// builds one per listing; the listing fuzzer drives the same conversion.
//
// A batch owns the names and identities its entries point to, so it must outlive the
// answer. Not thread-safe: one batch per listing. answerListing logs a refused answer.
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>

#include "cloud/cloud_item.h"
#include "filter/cloud_files.h"

namespace skyfold {

class PlaceholderBatch {
public:
    void reserve(std::size_t count);
    // One placeholder for `item` as the listing gives it: a folder on demand, or a file in
    // sync with the listed size; its time is the item's "lastModified" where it has one.
    void add(const CloudItem& item);
    std::size_t size() const { return entries_.size(); }
    // The entries, pointing into the batch's buffers; valid until the next add.
    std::vector<CF_PLACEHOLDER_CREATE_INFO>& entries();

private:
    struct Offsets {
        std::size_t name, identity;
    };
    // The names and identities are kept end to end in two buffers (a string each would cost
    // several times their size in a listing of 100 000 entries); entries() points into them.
    std::wstring names_;
    std::string identities_;
    std::vector<Offsets> texts_;
    std::vector<CF_PLACEHOLDER_CREATE_INFO> entries_;
};

// Answers the listing request of `info` with the batch's entries, `status` and `flags`.
void answerListing(const CF_CALLBACK_INFO& info, PlaceholderBatch& batch, NTSTATUS status, std::uint32_t flags);

}  // namespace skyfold
