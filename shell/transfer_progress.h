// How far the download of one file has come: reported to the cloud-files filter for the
// request being served, then stored as the file's transfer properties (user.cloud.progress,
// user.cloud.transfer_status). Called by the hydration once per chunk, on the thread that
// completes the chunk's read; calls for different files share nothing. Never throws: a
// refused report is logged at ERR, a failed property update printed, and the download it
// reports on goes on either way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filter/cloud_files.h"

namespace skyfold {

// Transfer status values of the shell's property.
constexpr std::uint32_t STS_NONE = 0;
constexpr std::uint32_t STS_TRANSFERRING = 4;

// STS_TRANSFERRING while completed < total, else STS_NONE.
std::uint32_t transferStatusFor(std::uint64_t total, std::uint64_t completed);

// Only the connection and transfer keys of `callbackInfo` are used. Each accepted report
// also updates the list of running transfers below.
void ReportTransferProgress(const std::wstring& path, const CF_CALLBACK_INFO& callbackInfo, std::uint64_t total,
                            std::uint64_t completed);

// The downloads running now, for status reports. A transfer (one per transfer key) is listed
// from beginTransfer, or its first progress report, until its last byte has been reported or
// endTransfer; speed is the average since it was listed. Thread-safe; every call holds one
// small lock for a few copies.
struct RunningTransfer {
    std::wstring path;
    std::uint64_t total = 0;
    std::uint64_t completed = 0;
    double bytesPerSecond = 0;
};
void beginTransfer(CF_TRANSFER_KEY key, const std::wstring& path, std::uint64_t total, std::uint64_t completed);
void endTransfer(CF_TRANSFER_KEY key);
std::vector<RunningTransfer> runningTransfers();

}  // namespace skyfold
