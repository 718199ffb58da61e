// The placeholder operations outside the callbacks: turning a local item into a placeholder,
// storing a cloud id in one (with or without re-enabling folder population) and reading it
// back. Paths are absolute paths below the connected sync root; cloud ids are wide strings.
//
// Contract: no operation returns a status or throws; failures are logged (open failures of
// getPlaceholderCloudId, UpdateDirPlaceholder and setPlaceholderIdentity silently). They keep
// no state and take no lock, so any thread may call them; concurrent calls on one item are
// resolved by the filter.
#pragma once

#include <string>

namespace skyfold {

// Makes an existing ordinary file or folder (with on-demand population) a placeholder
// carrying `cloudId`, which may be empty. A file is marked in sync only with a cloud id: one
// without waits for its upload.
void ConvertToPlaceholder(const std::wstring& path, const std::wstring& cloudId);

// Stores `cloudId` in a folder placeholder and re-enables its on-demand population, so the
// folder is listed from the cloud again the next time it is opened.
void UpdateDirPlaceholder(const std::wstring& path, const std::wstring& cloudId);

// Stores `cloudId` in a placeholder (re-enabling population for a folder) and marks it in sync,
// or, for an empty id, not in sync. Does nothing for the sync root itself (`syncRoot`).
void setPlaceholderIdentity(const std::wstring& path, const std::wstring& cloudId, const std::wstring& syncRoot);

// The cloud id stored in the placeholder at `path`; empty when there is none or it cannot be
// read. Identities of up to 100 bytes (49 characters and the NUL) are read.
std::wstring getPlaceholderCloudId(const std::wstring& path);

// True when the item at `path` is a placeholder, whatever its identity (empty included).
bool isPlaceholder(const std::wstring& path);

}  // namespace skyfold
