// The placeholder identity: the item's cloud id as UTF-16LE code units followed by one NUL
// unit, nothing else (no header, version or type). It is the only link between a local item
// and its cloud item. "0" is the top level of the cloud library.
//
// Reentrant; nothing here throws except std::bad_alloc.
#pragma once

#include <cstdint>
#include <string>

#include "filter/cloud_files.h"

namespace skyfold {

// The id of the top level of the cloud library.
inline const std::wstring TopLevelCloudId = L"0";

// The identity bytes of `cloudId`: 2 x (n + 1) bytes for an id of n UTF-16 code units.
std::string placeholderIdentity(const std::wstring& cloudId);

// The cloud id held in identity bytes: the code units up to the first NUL, never reading past
// `length` bytes. Empty for a null identity.
std::wstring cloudIdFromIdentity(const void* identity, std::uint32_t length);

// The cloud id of the item a callback is about, or `whenNone` when the platform supplied
// no identity.
std::wstring callbackCloudId(const CF_CALLBACK_INFO& info, const std::wstring& whenNone);

// VolumeDosName followed by NormalizedPath (either may be missing).
std::wstring callbackFullPath(const CF_CALLBACK_INFO& info);

}  // namespace skyfold
