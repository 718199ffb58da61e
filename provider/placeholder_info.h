// One read of an item's basic placeholder info (CfGetPlaceholderInfo with
// CF_PLACEHOLDER_INFO_BASIC): the one parser behind getPlaceholderCloudId, isPlaceholder and
// the listing's conversion check. Reentrant, no lock; nothing is logged or thrown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "filter/cloud_files.h"

namespace skyfold {

struct BasicPlaceholderInfo {
    bool opened = false;     // the item could be opened (false: nothing else is set)
    HRESULT result = E_FAIL;  // of CfGetPlaceholderInfo; ERROR_MORE_DATA when the identity did not fit
    std::uint32_t identityLength = 0;  // the whole identity's length as reported, also when it did not fit
    std::string identity;              // the identity bytes that fit the buffer
};

// The largest buffer a caller may ask for (fixed part and identity room).
inline constexpr std::uint32_t MaxPlaceholderInfoBuffer = 128;

// Opens `path` with `access` (sharing everything, folders included) and reads its basic info
// into a buffer of `bufferSize` bytes (at most MaxPlaceholderInfoBuffer).
BasicPlaceholderInfo readBasicPlaceholderInfo(const std::filesystem::path& path, std::uint32_t access,
                                              std::uint32_t bufferSize);

}  // namespace skyfold
