// The running instance's status icon (shell/status_icon.h), fed from the same accessors as
// `skyfold status`.
//
// DesktopIcon starts a thread that every second collects the status (collectStatus), looks
// every 5 s whether the service's address accepts connections, and shows the outcome
// (iconStateFor). The menu opens the drive folder (xdg-open), pauses or resumes
// (setSyncPaused) and quits (sets the stop flag). Notices about files (refused uploads and
// the like) ask for attention until the user opens the menu. SKYFOLD_STATUS_ICON=0 turns the
// icon off. The destructor ends the thread and takes the icon off the bus.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/status_icon.h"

namespace skyfold {

struct IconInputs {
    nlohmann::json status;             // collectStatus()
    bool serviceReachable = true;      // the address accepted a connection at the last look
    // When it last began to accept them again after it did not (a request that failed before
    // then says nothing about now); nullopt: never seen down.
    std::optional<std::chrono::system_clock::time_point> reachableSince;
    std::uint64_t unseenNotices = 0;   // notices about files since the menu was last opened
    std::string lastNotice;
};

// Precedence: sign-in needed, unseen notices, paused, offline, syncing, in sync. The menu's
// status lines are formatStatus's (at most 15, each at most 90 characters).
StatusIconState iconStateFor(const IconInputs& inputs);

class DesktopIcon {
public:
    DesktopIcon(std::atomic<bool>& stop, std::string driveFolder);
    ~DesktopIcon();
    DesktopIcon(const DesktopIcon&) = delete;
    DesktopIcon& operator=(const DesktopIcon&) = delete;

private:
    void run();

    std::atomic<bool>& stop_;
    const std::string driveFolder_;
    std::atomic<bool> ending_{false};
    std::atomic<std::uint64_t> seenNotices_{0};
    std::atomic<bool> refreshNow_{false};
    std::thread thread_;
};

}  // namespace skyfold
