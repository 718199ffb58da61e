// Folder enumeration: when a program lists a folder whose on-demand population is enabled,
// the filter calls OnFetchPlaceholders. It lists the folder in the cloud by the folder's cloud
// id and answers with one TRANSFER_PLACEHOLDERS that creates a placeholder for every listed
// item missing locally; a listed item that exists locally as an ordinary item is converted.
// A new placeholder's modification time is the item's "lastModified" where the listing gives
// one, else the time of the listing.
//
// A complete answer marks the folder populated. A listing that cannot be used never does:
// an unusable reply is answered with no entries and population left enabled, and a failure
// while reading the listing fails the request, so the folder is listed again when next
// opened and never looks like an empty folder that could be deleted with its contents.
// Names that are not one valid path component are skipped (logged at ERR with the cloud id).
//
// Runs on the filter's callback threads, several at once; never throws.
#pragma once

#include "filter/cloud_files.h"

namespace skyfold {

void OnFetchPlaceholders(const CF_CALLBACK_INFO* callbackInfo, const CF_CALLBACK_PARAMETERS* callbackParameters);
void OnCancelFetchPlaceholders(const CF_CALLBACK_INFO* callbackInfo, const CF_CALLBACK_PARAMETERS* callbackParameters);

// True when `name` (UTF-8) can name an item inside a folder: not "", "." or "..", no "/" or
// NUL, at most 255 bytes.
bool isSinglePathComponent(const std::string& name);

}  // namespace skyfold
