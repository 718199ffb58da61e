// Hydration: when a program reads a dehydrated file, the filter calls OnFetchData with the
// range it needs (the whole file: the sync root hydrates fully). The file's storage object
// is found through the cloud library, its pre-signed URL fetched, the whole object
// downloaded into a staging file, and the range handed to the filter from that file in
// chunks of at most ChunkSize bytes, each read with ReadFileEx and delivered with
// TRANSFER_DATA, with progress reported before each. The chunks follow the download: each
// is read as soon as its bytes are in the staging file, so the first bytes reach the reader
// while the rest is still on its way. The first chunk of a request is FirstChunkSize bytes,
// the later ones ChunkSize: a reader waits only for the first 64 KiB of the object (its first
// read asks for less than that), not for 400 KB.
//
// Every request has a transfer client and a staging file of its own, so overlapping
// hydrations (two readers, or two files of one name in different folders) never share a
// download and releasing one never cancels another. A download that fails (transport
// error, status other than 2xx, body shorter than the range) fails the part of the range
// not delivered yet: the reader gets EIO there, never wrong bytes.
// OnCancelFetchData (a time-out, a stop of the filter, content rewritten during the transfer)
// cancels the request's download: the transfer client is released and the rest of the range
// is failed, so a cancelled download never holds a callback thread or the stop.
//
// Threads: OnFetchData prepares everything on the filter's callback thread; the download
// runs on a thread of its own (StagedDownload); the chain of chunk reads runs on the
// callback thread as the filter lets it wait alertably, each read waiting for its bytes.
// The chunk context belongs to the chain from copyStagedRange on and is freed by its last
// read.
// Nothing here throws towards the filter.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "filter/cloud_files.h"

namespace skyfold {

class StagedDownload;

constexpr std::uint32_t ChunkSize = 409600;
constexpr std::uint32_t FirstChunkSize = 65536;

void OnFetchData(const CF_CALLBACK_INFO* callbackInfo, const CF_CALLBACK_PARAMETERS* callbackParameters);
void OnValidateData(const CF_CALLBACK_INFO* callbackInfo, const CF_CALLBACK_PARAMETERS* callbackParameters);
void OnCancelFetchData(const CF_CALLBACK_INFO* callbackInfo, const CF_CALLBACK_PARAMETERS* callbackParameters);

// The work of OnFetchData, with the key of the transfer client (and staging file) to use.
void hydrateFromCloud(const CF_CALLBACK_INFO& callbackInfo, const CF_CALLBACK_PARAMETERS& callbackParameters,
                      const std::wstring& transferKey);

// A key no other hydration of this process uses.
std::wstring newHydrationKey();

// The staging file of one hydration: in the filter's download folder of the sync root
// (syncRootDownloadFolder; the private staging folder, downloadStagingPath, for an item
// outside one), named after the key and the item's file name. Throws
// std::filesystem::filesystem_error when the staging folder is unusable.
std::wstring hydrationStagingPath(const std::wstring& fullPath, const std::wstring& transferKey);

// Starts the chain of chunk reads of [offset, offset+length) of the staging file; with a
// download, each read first waits for its bytes (and the range is failed from where the
// download failed). Throws (std::runtime_error carrying the status) when the chain cannot
// start.
void copyStagedRange(const CF_CALLBACK_INFO& callbackInfo, const CF_PROCESS_INFO* processInfo, std::int64_t offset,
                     std::int64_t length, std::uint8_t priorityHint, const std::wstring& stagingPath,
                     std::shared_ptr<StagedDownload> download = nullptr);

// Completion routine of each chunk read.
void onChunkRead(std::uint32_t errorCode, std::uint32_t bytesTransferred, OVERLAPPED* overlapped);

// One TRANSFER_DATA; a refusal is logged, never raised.
void transferChunk(CF_CONNECTION_KEY connectionKey, CF_TRANSFER_KEY transferKey, const void* buffer,
                   std::int64_t offset, std::int64_t length, NTSTATUS completionStatus);

// TRANSFER_DATA with STATUS_UNSUCCESSFUL for the range; throws std::runtime_error when the
// filter refuses it.
void failFetch(CF_CONNECTION_KEY connectionKey, CF_TRANSFER_KEY transferKey, std::int64_t offset, std::int64_t length);

}  // namespace skyfold
