/*
 * Keeps a process-wide list of running downloads keyed by transfer key, and reports each chunk's
 * progress to the cloud-files filter and to the file's transfer properties. ReportTransferProgress
 * reports to the filter first; only when that returns S_OK does it update the list and then set
 * the item's properties, with the status chosen by transferStatusFor. beginTransfer starts or
 * restarts an entry, endTransfer drops it, and runningTransfers copies every entry under the
 * list's mutex along with its average speed. A list that cannot grow is ignored, so the report
 * itself goes on.
 */
#include "shell/transfer_progress.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <exception>
#include <limits>
#include <ostream>

#include "log/log_statement.h"
#include "platform/console.h"
#include "platform/text.h"
#include "platform/thread_annotations.h"

namespace skyfold {
namespace {

// The filter counts in signed 64-bit bytes; larger values are clamped, never wrapped.
std::int64_t toSigned(std::uint64_t value) {
    // Example: 2^64-1 becomes 9223372036854775807; any value up to that passes through unchanged.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

// startCompleted and started are the byte count and time at which the entry was (re)listed, so
// speed counts only bytes moved since then.
struct TransferEntry {
    std::wstring path;
    std::uint64_t total = 0;
    std::uint64_t completed = 0;
    std::uint64_t startCompleted = 0;
    std::chrono::steady_clock::time_point started;
};

class TransferList {
public:
    static TransferList& instance() {
        static TransferList* list = new TransferList();  // never destroyed: callbacks may run at exit
        return *list;
    }
    // A finished non-begin report (completed >= total) removes the entry, while begin always lists
    // it. With total 0, every progress report removes it, because 0 >= 0.
    void update(CF_TRANSFER_KEY key, const std::wstring& path, std::uint64_t total, std::uint64_t completed,
                bool begin) {
        MutexLock lock(mu_);
        if (completed >= total && !begin) {
            entries_.erase(key);
            return;
        }
        auto [it, inserted] = entries_.try_emplace(key);
        TransferEntry& e = it->second;
        // Only a new entry or a begin resets the baseline. Ordinary reports move total and
        // completed only, so speed stays an average since listing.
        if (inserted || begin) {
            e.path = path;
            e.startCompleted = completed;
            e.started = std::chrono::steady_clock::now();
        }
        e.total = total;
        e.completed = completed;
    }
    void end(CF_TRANSFER_KEY key) {
        MutexLock lock(mu_);
        entries_.erase(key);
    }
    std::vector<RunningTransfer> snapshot() const {
        // The clock is read before locking, so the lock covers only the copies.
        const auto now = std::chrono::steady_clock::now();
        MutexLock lock(mu_);
        std::vector<RunningTransfer> out;
        out.reserve(entries_.size());
        for (const auto& [key, e] : entries_) {
            const double seconds = std::chrono::duration<double>(now - e.started).count();
            // The min keeps the byte count at 0 instead of wrapping when completed falls below the
            // baseline. Example: baseline 1 MiB, completed 5 MiB after 2 s gives 2 MiB/s.
            const double moved = static_cast<double>(e.completed - std::min(e.completed, e.startCompleted));
            // An entry read in the same instant it was listed reports speed 0 instead of dividing
            // by zero.
            out.push_back({e.path, e.total, e.completed, seconds > 0 ? moved / seconds : 0});
        }
        return out;
    }

private:
    mutable Mutex mu_;
    std::map<CF_TRANSFER_KEY, TransferEntry> entries_ GUARDED_BY(mu_);
};

}  // namespace

void beginTransfer(CF_TRANSFER_KEY key, const std::wstring& path, std::uint64_t total, std::uint64_t completed) {
    try {
        TransferList::instance().update(key, path, total, completed, true);
    } catch (...) {
        // A status list that cannot grow never affects the transfer.
    }
}

void endTransfer(CF_TRANSFER_KEY key) { TransferList::instance().end(key); }

std::vector<RunningTransfer> runningTransfers() { return TransferList::instance().snapshot(); }

// Example: total 10, completed 10 gives STS_NONE, and total 0, completed 0 does too.
std::uint32_t transferStatusFor(std::uint64_t total, std::uint64_t completed) {
    return completed < total ? STS_TRANSFERRING : STS_NONE;
}

void ReportTransferProgress(const std::wstring& path, const CF_CALLBACK_INFO& callbackInfo, std::uint64_t total,
                            std::uint64_t completed) {
    const HRESULT hr = CfReportProviderProgress(callbackInfo.ConnectionKey, callbackInfo.TransferKey, toSigned(total),
                                                toSigned(completed));
    // On a refused report, neither the list nor the file's properties are touched.
    if (hr != S_OK) {
        LogStatement(ERR) << L"CfReportProviderProgress 执行失败 ，错误代码: " << std::hex
                          << static_cast<std::uint32_t>(hr) << std::endl;
        return;
    }
    try {
        // A report of the last byte erases the entry here.
        TransferList::instance().update(callbackInfo.TransferKey, path, total, completed, false);
    } catch (...) {
    }
    consolePrintf(L"Succesfully called CfReportProviderProgress \"%ls\" with %llu/%llu\n", path.c_str(),
                  static_cast<unsigned long long>(completed), static_cast<unsigned long long>(total));
    // Starting from E_FAIL makes an exception thrown by the path conversion or the property update
    // count as a failed update.
    HRESULT set = E_FAIL;
    try {
        set = setItemTransferProperties(std::filesystem::path(wideToUtf8(path)), completed, total,
                                        transferStatusFor(total, completed));
    } catch (const std::exception&) {
        set = E_FAIL;
    }
    if (set != S_OK) {
        consolePrintf(L"Failed to Set Transfer Progress on \"%ls\" with %08x\n", path.c_str(),
                      static_cast<unsigned>(set));
        return;
    }
    consolePrintf(L"Succesfully Set Transfer Progress on \"%ls\" to %llu/%llu\n", path.c_str(),
                  static_cast<unsigned long long>(completed), static_cast<unsigned long long>(total));
}

}  // namespace skyfold
