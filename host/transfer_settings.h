// The user's pause and bandwidth limits, as the running instance keeps them.
//
// Pause: `skyfold pause` / `skyfold resume` (or the status icon's menu) change the process's
// TransferGate through setSyncPaused, which also keeps the choice across restarts in the
// flag file "skyfold.paused" beside the task file (present: paused; written durably, removed
// on resume). Limits: SKYFOLD_MAX_UPLOAD_KBPS / SKYFOLD_MAX_DOWNLOAD_KBPS (KiB per second,
// whole numbers, 0 or unset: none), else the optional lines "max_upload_kbps=N" /
// "max_download_kbps=N" of the settings file; read once at start.
//
// Threads: setSyncPaused from any thread (the command socket's, the icon's); the rest on the
// main thread at start. Failures to write the flag are logged; the pause itself still holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/transfer_gate.h"

namespace skyfold {

inline constexpr std::wstring_view PauseRequestText = L"pause";
inline constexpr std::wstring_view ResumeRequestText = L"resume";

std::filesystem::path pauseFlagPath();

// A limit's text in KiB per second as bytes per second; nullopt when it is not a whole
// number from 0 to 10 000 000.
std::optional<std::uint64_t> kibPerSecond(std::string_view text);

struct TransferLimits {
    std::uint64_t uploadBytesPerSecond = 0;
    std::uint64_t downloadBytesPerSecond = 0;
};
// From the environment, then the settings file's text for what the environment leaves unset.
TransferLimits transferLimits(std::string_view settingsText);

// At start: the gate takes the kept pause and the limits, and gives up its waits once `stop`
// is set.
void setUpTransferGate(TransferGate& gate, const std::atomic<bool>& stop);
// Pauses or resumes and keeps the choice in the flag file.
void setSyncPaused(TransferGate& gate, bool paused);

}  // namespace skyfold
