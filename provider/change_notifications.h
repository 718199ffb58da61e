// Delete and rename notifications. Before the filter deletes or renames an item it asks
// (OnNotifyDelete, OnNotifyRename) and the answer allows or refuses it; the decision rests
// on the cloud id in the item's identity: an id shorter than 10 bytes is protected. A delete
// goes to the cloud through a Delete task of the task queue, queued when the filter reports
// the local delete done (OnNotifyDeleteCompletion), never on the question alone; a rename
// goes to the cloud after it has happened (OnNotifyRenameCompletion) with saveFile /
// saveFold; one the cloud does not take then (unreachable, or refused) is queued as a Rename
// task, which pushes the item's name and folder as they are when it runs. The other
// notifications are only logged.
//
// Acknowledgement statuses:
//   item gone (or its status unknowable)        STATUS_SUCCESS
//   delete, no cloud id                         STATUS_SUCCESS, no task
//   delete, id of 1-9 bytes / rename, 0-9 bytes STATUS_INVALID_PARAMETER
//   id of 10 bytes or more                      STATUS_SUCCESS (delete: task queued on completion)
//   a delete the task record cannot carry       STATUS_INVALID_PARAMETER (logged)
//   an exception while deciding                 STATUS_UNEXPECTED_NETWORK_ERROR
//
// Run on the filter's callback threads, several at once; never throw.
#pragma once

#include "filter/cloud_files.h"

namespace skyfold {

void OnNotifyDelete(const CF_CALLBACK_INFO* callbackInfo, const CF_CALLBACK_PARAMETERS* callbackParameters);
void OnNotifyDeleteCompletion(const CF_CALLBACK_INFO* callbackInfo, const CF_CALLBACK_PARAMETERS* callbackParameters);
void OnNotifyRename(const CF_CALLBACK_INFO* callbackInfo, const CF_CALLBACK_PARAMETERS* callbackParameters);
void OnNotifyRenameCompletion(const CF_CALLBACK_INFO* callbackInfo, const CF_CALLBACK_PARAMETERS* callbackParameters);
void OnNotifyDehydrate(const CF_CALLBACK_INFO* callbackInfo, const CF_CALLBACK_PARAMETERS* callbackParameters);
void OnNotifyDehydrateCompletion(const CF_CALLBACK_INFO* callbackInfo,
                                 const CF_CALLBACK_PARAMETERS* callbackParameters);

}  // namespace skyfold
