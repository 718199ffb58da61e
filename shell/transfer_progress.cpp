#include "shell/transfer_progress.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <ostream>

#include "log/log_statement.h"
#include "platform/console.h"
#include "platform/text.h"

namespace skyfold {
namespace {

// The filter counts in signed 64-bit bytes; larger values are clamped, never wrapped.
std::int64_t toSigned(std::uint64_t value) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

std::uint32_t transferStatusFor(std::uint64_t total, std::uint64_t completed) {
    return completed < total ? STS_TRANSFERRING : STS_NONE;
}

void ReportTransferProgress(const std::wstring& path, const CF_CALLBACK_INFO& callbackInfo, std::uint64_t total,
                            std::uint64_t completed) {
    const HRESULT hr = CfReportProviderProgress(callbackInfo.ConnectionKey, callbackInfo.TransferKey, toSigned(total),
                                                toSigned(completed));
    if (hr != S_OK) {
        LogStatement(ERR) << L"CfReportProviderProgress 执行失败 ，错误代码: " << std::hex
                          << static_cast<std::uint32_t>(hr) << std::endl;
        return;
    }
    consolePrintf(L"Succesfully called CfReportProviderProgress \"%ls\" with %llu/%llu\n", path.c_str(),
                  static_cast<unsigned long long>(completed), static_cast<unsigned long long>(total));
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
