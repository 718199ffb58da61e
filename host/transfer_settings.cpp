/*
 * Turns the environment and the settings text into byte rates for each direction of a
 * TransferGate, and keeps the user's pause in a flag file. setUpTransferGate reads the settings
 * file whole and hands its text to transferLimits. transferLimits asks limitFrom once per
 * direction. limitFrom tries the variable, then the last matching settings line; it logs and falls
 * through on a value it cannot read, and ends at 0 (no limit). setSyncPaused changes the gate
 * before it touches the flag, so a failed write only loses the pause across a restart.
 */
#include "host/transfer_settings.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include <unistd.h>

#include "cloud/user_info.h"
#include "log/log_statement.h"
#include "platform/known_folders.h"
#include "sync/durable_file.h"

namespace skyfold {
namespace {

// Keeps value * 1024 far inside the uint64 range: the largest limit is 10 000 000 KiB/s, about
// 10.24e9 bytes per second.
constexpr std::uint64_t MaxKibPerSecond = 10'000'000;

// The value of the settings line "key=..." (the last one wins, as for every other key).
std::optional<std::string_view> settingsLine(std::string_view text, std::string_view key) {
    std::optional<std::string_view> found;
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        // On a last line without '\n', find gives npos, so the whole rest is consumed and the loop
        // ends.
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        // Files saved with CRLF line ends still match, and their values carry no trailing '\r'.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The size test makes line[key.size()] a valid index, and the '=' test keeps a longer key
        // such as "max_upload_kbps_x=1" from matching. "max_upload_kbps=" yields an empty value,
        // which kibPerSecond then rejects.
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
            found = line.substr(key.size() + 1);
    }
    return found;
}

std::uint64_t limitFrom(const char* variable, std::string_view settingsText, std::string_view key) {
    // An empty variable counts as unset. A variable that cannot be read is logged, and the
    // settings line is still tried instead of giving 0.
    if (const char* value = std::getenv(variable); value != nullptr && value[0] != '\0') {
        if (auto bytes = kibPerSecond(value)) return *bytes;
        LogStatementA(WAN) << variable << " is not a whole number of KiB/s from 0 to " << MaxKibPerSecond
                           << ": ignored" << std::endl;
    }
    // With no variable set, the line "max_upload_kbps=100" gives 100 * 1024 = 102400 bytes per
    // second.
    if (auto line = settingsLine(settingsText, key)) {
        if (auto bytes = kibPerSecond(*line)) return *bytes;
        LogStatementA(WAN) << "settings line " << key << " is not a whole number of KiB/s: ignored" << std::endl;
    }
    return 0;
}

}  // namespace

std::filesystem::path pauseFlagPath() { return applicationFolder() / "skyfold.paused"; }

std::optional<std::uint64_t> kibPerSecond(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars into an unsigned value refuses a sign or leading spaces, and the end test refuses
    // trailing text such as "100k". So "512" becomes 524288, while "0" stays 0, which the gate
    // takes as no limit.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > MaxKibPerSecond)
        return std::nullopt;
    return value * 1024;
}

TransferLimits transferLimits(std::string_view settingsText) {
    return {limitFrom("SKYFOLD_MAX_UPLOAD_KBPS", settingsText, "max_upload_kbps"),
            limitFrom("SKYFOLD_MAX_DOWNLOAD_KBPS", settingsText, "max_download_kbps")};
}

void setUpTransferGate(TransferGate& gate, const std::atomic<bool>& stop) {
    gate.abortWaitsWhen(&stop);
    std::string settings;
    // Without a path, or with a file that does not open, the text stays empty and only the
    // environment can set limits.
    if (const auto path = userInfoPath()) {
        std::ifstream in(*path, std::ios::binary);
        settings.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const TransferLimits limits = transferLimits(settings);
    gate.setLimit(TransferGate::Direction::Upload, limits.uploadBytesPerSecond);
    gate.setLimit(TransferGate::Direction::Download, limits.downloadBytesPerSecond);
    if (limits.uploadBytesPerSecond != 0 || limits.downloadBytesPerSecond != 0)
        LogStatementA(INF) << "transfer limits: upload " << limits.uploadBytesPerSecond / 1024 << " KiB/s, download "
                           << limits.downloadBytesPerSecond / 1024 << " KiB/s (0: none)" << std::endl;
    std::error_code error;
    // The error_code overload makes a failure to check the flag count as not paused instead of
    // throwing.
    if (std::filesystem::exists(pauseFlagPath(), error)) {
        gate.setPaused(true);
        LogStatementA(INF) << "sync stays paused (skyfold resume continues)" << std::endl;
    }
}

void setSyncPaused(TransferGate& gate, bool paused) {
    gate.setPaused(paused);
    LogStatementA(INF) << (paused ? "sync paused by the user" : "sync resumed by the user") << std::endl;
    const std::filesystem::path flag = pauseFlagPath();
    // Resume removes the flag with unlink; ENOENT means there was no flag, which is already the
    // resumed state, so it is not logged.
    if (paused) {
        const std::string text = "paused\n";
        if (!replaceFileAtomically(flag, std::vector<unsigned char>(text.begin(), text.end())))
            LogStatementA(ERR) << "could not keep the pause in " << flag.string() << ": " << std::strerror(errno)
                               << std::endl;
    } else if (::unlink(flag.c_str()) != 0 && errno != ENOENT) {
        LogStatementA(ERR) << "could not remove " << flag.string() << ": " << std::strerror(errno) << std::endl;
    }
}

}  // namespace skyfold
