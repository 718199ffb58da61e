#include "provider/data_hydration.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <ostream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/content_versions.h"
#include "cloud/cloud_api.h"
#include "cloud/log_masking.h"
#include "cloud/object_storage.h"
#include "log/log_statement.h"
#include "platform/console.h"
#include "platform/text.h"
#include "platform/thread_annotations.h"
#include "provider/placeholder_identity.h"
#include "provider/provider_bindings.h"
#include "provider/staged_download.h"
#include "shell/transfer_progress.h"

namespace skyfold {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t MaxStagingNameBytes = 255;

// One request's chain of chunk reads. Found from the read's overlapped block through hEvent,
// which ReadFileEx leaves to the caller.
struct ChunkTransferContext {
    ~ChunkTransferContext() { endTransfer(callbackInfo.TransferKey); }  // off the running list
    OVERLAPPED overlapped{};
    CF_CALLBACK_INFO callbackInfo;  // keys and FileSize; no pointers kept
    std::wstring fullPath;
    FileHandle file;
    std::uint8_t priorityHint = 0;
    std::int64_t StartOffset = 0;
    std::int64_t RemainingLength = 0;
    std::uint32_t BufferSize = 0;
    std::uint32_t ReadLength = 0;  // of the chunk being read: FirstChunkSize first, then BufferSize
    std::unique_ptr<char[]> buffer;
    std::shared_ptr<StagedDownload> download;  // null when the staging file is complete
};

unsigned pid() { return static_cast<unsigned>(::getpid()) & 0xFFFFu; }
unsigned tid() { return static_cast<unsigned>(::gettid()) & 0xFFFFu; }
unsigned high(std::int64_t v) { return static_cast<unsigned>(static_cast<std::uint64_t>(v) >> 32); }
unsigned low(std::int64_t v) { return static_cast<unsigned>(static_cast<std::uint64_t>(v) & 0xFFFFFFFFu); }

// A failure to start the chain, with the status it is reported with.
class ChainError : public std::runtime_error {
public:
    ChainError(const std::string& what, std::int32_t status) : std::runtime_error(what), status_(status) {}
    std::int32_t status() const { return status_; }

private:
    std::int32_t status_;
};

// Logs why [offset, offset+length) could not be delivered and fails it with the filter.
void failRange(CF_CONNECTION_KEY connectionKey, CF_TRANSFER_KEY transferKey, std::int64_t offset,
               std::int64_t length, const std::exception_ptr& why) {
    try {
        if (why) std::rethrow_exception(why);
    } catch (const std::exception& e) {
        LogStatementA(ERR) << "请求异常: " << e.what() << std::endl;
    } catch (...) {
        LogStatementA(ERR) << "请求异常: unknown" << std::endl;
    }
    try {
        failFetch(connectionKey, transferKey, offset, length);
    } catch (const std::exception& e) {
        LogStatementA(ERR) << "failFetch: " << e.what() << std::endl;
    }
}

// Waits until the next `bytes` of the chain are in the staging file (the last chunk waits for
// the download to end as well). Bytes in the file are the object's own and always go; when
// the download failed short of them, the rest of the range is failed, once, and this
// returns false.
bool stagedBytesReady(ChunkTransferContext& ctx, std::uint32_t bytes) {
    if (!ctx.download) return true;
    const auto end = static_cast<std::uint64_t>(ctx.StartOffset) + bytes;
    const std::uint64_t inFile = ctx.download->waitFor(end, bytes >= ctx.RemainingLength);
    const std::exception_ptr why = ctx.download->failure();
    if (inFile >= end || !why) return true;
    failRange(ctx.callbackInfo.ConnectionKey, ctx.callbackInfo.TransferKey, ctx.StartOffset, ctx.RemainingLength,
              why);
    return false;
}

void issueRead(ChunkTransferContext& ctx, std::uint32_t bytes, std::uint32_t& error) {
    ctx.overlapped.Offset = low(ctx.StartOffset);
    ctx.overlapped.OffsetHigh = high(ctx.StartOffset);
    ctx.overlapped.hEvent = &ctx;
    error = ReadFileEx(ctx.file, ctx.buffer.get(), bytes, &ctx.overlapped, onChunkRead);
}

// The downloads of running hydrations by request, so that a cancellation from the filter (a
// time-out, a stop, content rewritten meanwhile) ends the transfer it concerns. A request
// cancelled before its download starts is remembered, and its download is cancelled at once.
class RunningDownloads {
public:
    static RunningDownloads& instance() {
        static RunningDownloads table;
        return table;
    }
    void add(CF_CONNECTION_KEY connection, CF_TRANSFER_KEY transfer, const std::shared_ptr<StagedDownload>& d) {
        MutexLock lock(mu_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            it = it->second.download.expired() && !it->second.cancelled ? entries_.erase(it) : std::next(it);
        }
        Entry& e = entries_[{connection, transfer}];
        e.download = d;
        if (e.cancelled) d->cancel();
    }
    void cancel(CF_CONNECTION_KEY connection, CF_TRANSFER_KEY transfer) {
        MutexLock lock(mu_);
        if (entries_.size() > 4096) entries_.clear();
        Entry& e = entries_[{connection, transfer}];
        e.cancelled = true;
        if (auto d = e.download.lock()) d->cancel();
    }
    bool cancelled(CF_CONNECTION_KEY connection, CF_TRANSFER_KEY transfer) {
        MutexLock lock(mu_);
        auto it = entries_.find({connection, transfer});
        return it != entries_.end() && it->second.cancelled;
    }

private:
    struct Entry {
        std::weak_ptr<StagedDownload> download;
        bool cancelled = false;
    };
    Mutex mu_;
    std::map<std::pair<CF_CONNECTION_KEY, CF_TRANSFER_KEY>, Entry> entries_ GUARDED_BY(mu_);
};

// A staging file that cannot be removed is logged; it never fails data already on its way.
void removeStagingFile(const std::wstring& stagingPath) {
    if (stagingPath.empty()) return;
    std::error_code ec;
    fs::remove(fs::path(wideToUtf8(stagingPath)), ec);
    if (ec) LogStatementA(ERR) << "remove: " << wideToUtf8(stagingPath) << ": " << ec.message() << std::endl;
}

}  // namespace

std::wstring newHydrationKey() {
    static std::atomic<std::uint64_t> next{1};
    return L"hydration-" + std::to_wstring(next.fetch_add(1));
}

std::wstring hydrationStagingPath(const std::wstring& fullPath, const std::wstring& transferKey) {
    // Staged beside the filter's store, on the file system the content will live on; the
    // private temporary folder only for an item outside a connected sync root.
    const fs::path item(wideToUtf8(fullPath));
    fs::path base;
    if (auto folder = syncRootDownloadFolder(item)) {
        base = *folder / item.filename();
    } else {
        const std::wstring shared = downloadStagingPath(fullPath);
        if (shared.empty()) throw std::runtime_error("no private temporary folder for downloads");
        base = fs::path(wideToUtf8(shared));
    }
    std::string name = wideToUtf8(transferKey) + "-" + base.filename().string();
    if (name.size() > MaxStagingNameBytes) name = wideToUtf8(transferKey);
    return utf8ToWide((base.parent_path() / name).string());
}

void transferChunk(CF_CONNECTION_KEY connectionKey, CF_TRANSFER_KEY transferKey, const void* buffer,
                   std::int64_t offset, std::int64_t length, NTSTATUS completionStatus) {
    CF_OPERATION_INFO op;
    op.Type = CF_OPERATION_TYPE_TRANSFER_DATA;
    op.ConnectionKey = connectionKey;
    op.TransferKey = transferKey;
    CF_OPERATION_PARAMETERS params;
    params.TransferData.Flags = 0;
    params.TransferData.CompletionStatus = completionStatus;
    params.TransferData.Buffer = buffer;
    params.TransferData.Offset = offset;
    params.TransferData.Length = length;
    const HRESULT hr = CfExecute(&op, &params);
    if (hr != S_OK) {
        LogStatement(ERR) << L"CfExecute 执行失败 ，错误代码: " << std::hex << static_cast<std::uint32_t>(hr) << std::endl;
    }
}

void failFetch(CF_CONNECTION_KEY connectionKey, CF_TRANSFER_KEY transferKey, std::int64_t offset, std::int64_t length) {
    CF_OPERATION_INFO op;
    op.Type = CF_OPERATION_TYPE_TRANSFER_DATA;
    op.ConnectionKey = connectionKey;
    op.TransferKey = transferKey;
    CF_OPERATION_PARAMETERS params;
    params.TransferData.CompletionStatus = STATUS_UNSUCCESSFUL;
    params.TransferData.Offset = offset;
    params.TransferData.Length = length;
    const HRESULT hr = CfExecute(&op, &params);
    if (hr != S_OK) throw ChainError("CfExecute failed", hr);
}

void copyStagedRange(const CF_CALLBACK_INFO& callbackInfo, const CF_PROCESS_INFO* processInfo, std::int64_t offset,
                     std::int64_t length, std::uint8_t priorityHint, const std::wstring& stagingPath,
                     std::shared_ptr<StagedDownload> download) {
    const wchar_t* requester =
        processInfo != nullptr && processInfo->ImagePath != nullptr ? processInfo->ImagePath : L"UNKNOWN";
    const wchar_t* volume = callbackInfo.VolumeDosName ? callbackInfo.VolumeDosName : L"";
    const wchar_t* normalized = callbackInfo.NormalizedPath ? callbackInfo.NormalizedPath : L"";
    consolePrintf(L"[%04x:%04x] - Received data request from %ls for %ls%ls, priority %d, offset %08x`%08x length "
                  L"%08x`%08x\n",
                  pid(), tid(), requester, volume, normalized, static_cast<int>(priorityHint), high(offset), low(offset),
                  high(length), low(length));
    if (length <= 0) return;

    FileHandle file = FileHandle::open(fs::path(wideToUtf8(stagingPath)), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING,
                                       FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL);
    if (!file) {
        const NTSTATUS status = ntstatusFromWin32(file.error());
        consolePrintf(L"[%04x:%04x] - Failed to open %ls for read, hr %x\n", pid(), tid(), stagingPath.c_str(),
                      static_cast<unsigned>(status));
        throw ChainError("cannot open the staging file", status);
    }
    const auto bufferSize = static_cast<std::uint32_t>(std::min<std::int64_t>(length, ChunkSize));
    const auto firstLength = std::min<std::uint32_t>(bufferSize, FirstChunkSize);
    std::unique_ptr<ChunkTransferContext> ctx(new (std::nothrow) ChunkTransferContext);
    if (ctx) ctx->buffer.reset(new (std::nothrow) char[bufferSize]);
    if (!ctx || !ctx->buffer) {
        consolePrintf(L"[%04x:%04x] - Failed to allocate read buffer for %ls, hr %x\n", pid(), tid(),
                      stagingPath.c_str(), static_cast<unsigned>(E_OUTOFMEMORY));
        throw ChainError("out of memory", E_OUTOFMEMORY);
    }
    ctx->callbackInfo.ConnectionKey = callbackInfo.ConnectionKey;
    ctx->callbackInfo.TransferKey = callbackInfo.TransferKey;
    ctx->callbackInfo.FileSize = callbackInfo.FileSize;
    ctx->fullPath = callbackFullPath(callbackInfo);
    ctx->file = std::move(file);
    ctx->priorityHint = priorityHint;
    ctx->StartOffset = offset;
    ctx->RemainingLength = length;
    ctx->BufferSize = bufferSize;
    ctx->ReadLength = firstLength;
    ctx->download = std::move(download);
    beginTransfer(ctx->callbackInfo.TransferKey, ctx->fullPath, static_cast<std::uint64_t>(callbackInfo.FileSize),
                  static_cast<std::uint64_t>(offset));
    consolePrintf(L"[%04x:%04x] - Downloading data for %ls, priority %d, offset %08x`%08x length %08x\n", pid(), tid(),
                  ctx->fullPath.c_str(), static_cast<int>(priorityHint), high(offset), low(offset), firstLength);
    if (!stagedBytesReady(*ctx, firstLength)) return;  // the whole range has been failed
    std::uint32_t error = 0;
    issueRead(*ctx, firstLength, error);
    if (error != 0) {
        const NTSTATUS status = ntstatusFromWin32(error);
        consolePrintf(L"[%04x:%04x] - Failed to perform async read for %ls, Status %x\n", pid(), tid(),
                      stagingPath.c_str(), static_cast<unsigned>(status));
        throw ChainError("cannot start the read", status);
    }
    ctx.release();  // the chain owns it now
}

void onChunkRead(std::uint32_t errorCode, std::uint32_t bytesTransferred, OVERLAPPED* overlapped) {
    auto* ctx = static_cast<ChunkTransferContext*>(overlapped->hEvent);
    for (;;) {
        const std::uint32_t expected = ctx->ReadLength;
        std::uint32_t byteCount = bytesTransferred;
        if (errorCode == 0) {
            const std::uint32_t result = GetOverlappedResult(ctx->file, &ctx->overlapped, &byteCount, true);
            if (result != 0) errorCode = result;
            // A staging file shorter than the range: the whole chunk fails, so no reader
            // ever gets bytes that were not downloaded.
            else if (byteCount < expected) errorCode = ERROR_HANDLE_EOF;
        }
        std::int64_t span = byteCount;
        if (errorCode != 0) {
            consolePrintf(L"[%04x:%04x] - Async read failed for %ls, Status %x\n", pid(), tid(), ctx->fullPath.c_str(),
                          static_cast<unsigned>(ntstatusFromWin32(errorCode)));
            // The download ended before this chunk (a file announced longer than its object):
            // no later chunk has bytes either, so the rest of the range fails at once.
            span = errorCode == ERROR_HANDLE_EOF ? ctx->RemainingLength : expected;
        }
        const std::int64_t completed = ctx->StartOffset + span;
        ReportTransferProgress(ctx->fullPath, ctx->callbackInfo, static_cast<std::uint64_t>(ctx->callbackInfo.FileSize),
                               static_cast<std::uint64_t>(completed));
        const NTSTATUS status = ntstatusFromWin32(errorCode);
        consolePrintf(L"[%04x:%04x] - Executing download for %ls, Status %08x, priority %d, offset %08x`%08x length "
                      L"%08x\n",
                      pid(), tid(), ctx->fullPath.c_str(), static_cast<unsigned>(status),
                      static_cast<int>(ctx->priorityHint), high(ctx->StartOffset), low(ctx->StartOffset), low(span));
        transferChunk(ctx->callbackInfo.ConnectionKey, ctx->callbackInfo.TransferKey,
                      errorCode == 0 ? ctx->buffer.get() : nullptr, ctx->StartOffset, span, status);
        ctx->StartOffset += span;
        ctx->RemainingLength -= span;
        if (ctx->RemainingLength <= 0) {
            delete ctx;
            return;
        }
        const auto next = static_cast<std::uint32_t>(std::min<std::int64_t>(ctx->RemainingLength, ctx->BufferSize));
        ctx->ReadLength = next;
        consolePrintf(L"[%04x:%04x] - Downloading data for %ls, priority %d, offset %08x`%08x length %08x\n", pid(),
                      tid(), ctx->fullPath.c_str(), static_cast<int>(ctx->priorityHint), high(ctx->StartOffset),
                      low(ctx->StartOffset), next);
        if (!stagedBytesReady(*ctx, next)) {
            delete ctx;
            return;
        }
        std::uint32_t error = 0;
        issueRead(*ctx, next, error);
        if (error == 0) return;
        // This chunk cannot be read: report it as failed and try the next one.
        errorCode = error;
        bytesTransferred = 0;
    }
}

void hydrateFromCloud(const CF_CALLBACK_INFO& callbackInfo, const CF_CALLBACK_PARAMETERS& callbackParameters,
                      const std::wstring& transferKey) {
    SyncActivity::HydrationScope active(bindingsOf(callbackInfo).activity);
    const std::int64_t offset = callbackParameters.FetchData.RequiredFileOffset;
    const std::int64_t length = callbackParameters.FetchData.RequiredLength;
    CloudApi& cloud = bindingsOf(callbackInfo).cloud;
    std::wstring stagingPath;
    try {
        const std::wstring cloudId = callbackCloudId(callbackInfo, TopLevelCloudId);
        LogStatement(INF) << L"下载文件 id:" << cloudId << std::endl;
        const nlohmann::json detail = bindingsOf(callbackInfo).service().getCloudBookDetail(wideToUtf8(cloudId));
        const std::string objectName = detail.value("fileUrl", std::string());
        // The content fetched now is that version: a later time change that only a rename of
        // this client made is told from a new version by it.
        ContentVersions::instance().noteVersion(wideToUtf8(cloudId), objectName);
        const nlohmann::json urls = bindingsOf(callbackInfo).service().getDownloadUrl(objectName);
        const std::string url = urls.at("url").at(0).get<std::string>();
        const std::string shownUrl = urlWithoutQuery(url);
        LogStatementA(INF) << "download url = " << shownUrl << std::endl;

        const std::wstring fullPath = callbackFullPath(callbackInfo);
        stagingPath = hydrationStagingPath(fullPath, transferKey);
        LogStatement(INF) << L"tempSaveFilePath= " << stagingPath << std::endl;
        LogStatementA(INF) << shownUrl << std::endl;
        // The chunks follow the download: each goes to the filter as soon as its bytes are
        // in the staging file. A download that fails before the first chunk fails the range
        // here, like any other failure to prepare it.
        if (RunningDownloads::instance().cancelled(callbackInfo.ConnectionKey, callbackInfo.TransferKey)) {
            throw std::runtime_error("download cancelled");
        }
        auto download =
            std::make_shared<StagedDownload>(cloud, bindingsOf(callbackInfo).activity, transferKey, url, stagingPath);
        RunningDownloads::instance().add(callbackInfo.ConnectionKey, callbackInfo.TransferKey, download);
        const auto firstChunk = static_cast<std::uint64_t>(offset + std::min<std::int64_t>(length, FirstChunkSize));
        if (download->waitFor(firstChunk, length <= FirstChunkSize) < firstChunk) {
            if (const std::exception_ptr why = download->failure()) std::rethrow_exception(why);
        }

        try {
            copyStagedRange(callbackInfo, callbackInfo.ProcessInfo, offset, length, callbackInfo.PriorityHint,
                            stagingPath, std::move(download));
        } catch (...) {
            transferChunk(callbackInfo.ConnectionKey, callbackInfo.TransferKey, nullptr, offset, length,
                          STATUS_UNSUCCESSFUL);
        }
        // The chain and the download keep their own handles; the name goes now.
        removeStagingFile(stagingPath);
        return;
    } catch (...) {
        // A failed download leaves neither a partial staging file nor its client behind, and
        // both are gone before the reader learns of the failure.
        const std::exception_ptr why = std::current_exception();
        removeStagingFile(stagingPath);
        cloud.releaseTransferClient(transferKey);
        failRange(callbackInfo.ConnectionKey, callbackInfo.TransferKey, offset, length, why);
    }
}

void OnFetchData(const CF_CALLBACK_INFO* callbackInfo, const CF_CALLBACK_PARAMETERS* callbackParameters) {
    LogStatement(INF) << L"OnFetchData 被调用" << std::endl;
    hydrateFromCloud(*callbackInfo, *callbackParameters, newHydrationKey());
}

void OnValidateData(const CF_CALLBACK_INFO*, const CF_CALLBACK_PARAMETERS*) {
    LogStatement(INF) << L"OnValidateData 被调用" << std::endl;
}

void OnCancelFetchData(const CF_CALLBACK_INFO* callbackInfo, const CF_CALLBACK_PARAMETERS* callbackParameters) {
    LogStatement(INF) << L"OnCancelFetchData 被调用" << std::endl;
    const auto& cancel = callbackParameters->Cancel;
    consolePrintf(L"[%04x:%04x] - Cancelling read for %ls%ls, offset %08x`%08x length %08x`%08x\n", pid(), tid(),
                  callbackInfo->VolumeDosName ? callbackInfo->VolumeDosName : L"",
                  callbackInfo->NormalizedPath ? callbackInfo->NormalizedPath : L"", high(cancel.FileOffset),
                  low(cancel.FileOffset), high(cancel.Length), low(cancel.Length));
    // Nobody waits for these bytes any more: the download stops, its client is released and
    // the chain fails what it has not delivered.
    RunningDownloads::instance().cancel(callbackInfo->ConnectionKey, callbackInfo->TransferKey);
}

}  // namespace skyfold
