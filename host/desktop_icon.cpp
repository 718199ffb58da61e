/*
 * Feeds the desktop status icon from a background thread. Each pass probes the service, reads the
 * file-notice counter and collectStatus, turns them into one icon state through the pure
 * iconStateFor, and hands that to StatusIcon. Menu actions only touch atomics, the transfer gate
 * or the shared stop flag. They set refreshNow_ so the loop redraws at once, and ending_ is the
 * thread's own exit signal, set by the destructor.
 */
#include "host/desktop_icon.h"

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string_view>

#include "cloud/cloud_api.h"
#include "host/process_cloud.h"
#include "host/progress_text.h"
#include "host/shared_state.h"
#include "host/status_report.h"
#include "host/transfer_settings.h"
#include "log/log_statement.h"
#include "platform/launcher.h"
#include "platform/text.h"
#include "shell/notifications.h"

namespace skyfold {
namespace {

using Kind = StatusIconState::Kind;
constexpr std::size_t MaxMenuLines = 15;
constexpr std::size_t MaxLineLength = 90;
constexpr auto ProbeEvery = std::chrono::seconds(5);
constexpr auto ProbeTimeout = std::chrono::milliseconds(1000);

std::string plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// At most `limit` characters, cut on a UTF-8 character boundary with "…".
std::string shortened(const std::string& line, std::size_t limit) {
    if (line.size() <= limit) return line;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) so no character is split. With limit 90
    // landing on the second byte of a two-byte character, the cut moves to 89.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    return line.substr(0, cut) + "…";
}

std::uint64_t number(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return 0;
    // Missing or non-integer values count as 0, and negative signed values clamp to 0 instead of
    // wrapping to huge unsigned numbers.
    return it->is_number_unsigned() ? it->get<std::uint64_t>() : static_cast<std::uint64_t>(std::max<std::int64_t>(0, it->get<std::int64_t>()));
}

}  // namespace

StatusIconState iconStateFor(const IconInputs& inputs) {
    const nlohmann::json& status = inputs.status;
    StatusIconState state;
    state.paused = status.value("paused", false);
    std::istringstream lines(formatStatus(status));
    for (std::string line; std::getline(lines, line) && state.statusLines.size() < MaxMenuLines;)
        state.statusLines.push_back(shortened(line, MaxLineLength));

    const nlohmann::json service = status.value("service", nlohmann::json::object());
    bool failedSinceBack = false;
    // Only an explicit false counts as a failed request. The failure means down only when the
    // probe never saw the service come back, or when its parsed lastRequest time lies after that
    // return; a missing or unparsable time leaves the service up.
    if (service.value("answered", nlohmann::json()) == false) {
        std::chrono::system_clock::time_point last;
        const nlohmann::json lastRequest = service.value("lastRequest", nlohmann::json());
        failedSinceBack = !inputs.reachableSince ||
                          (lastRequest.is_string() && parseIsoTime(lastRequest.get<std::string>(), last) &&
                           last > *inputs.reachableSince);
    }
    const nlohmann::json tasks = status.value("tasks", nlohmann::json::object());
    const std::uint64_t waiting = number(tasks, "count");
    const nlohmann::json transfers = status.value("transfers", nlohmann::json::array());

    // The branch order is the precedence, so a client with no userId shows the sign-in tooltip
    // even when paused or offline.
    if (!status.value("userId", nlohmann::json()).is_string()) {
        state.kind = Kind::Attention;
        state.tooltip = "Sign in needed: sign in with Lumo笔记, then the drive syncs again";
    } else if (inputs.unseenNotices > 0) {
        state.kind = Kind::Attention;
        state.tooltip = plural(inputs.unseenNotices, "file needs", "files need") + " a look: " + inputs.lastNotice;
    } else if (state.paused) {
        state.kind = Kind::Paused;
        state.tooltip = "Paused: " + plural(waiting, "task waits", "tasks wait") + " (Resume sync goes on)";
    } else if (!inputs.serviceReachable || failedSinceBack) {
        state.kind = Kind::Offline;
        state.tooltip = "Offline: the service does not answer; " + plural(waiting, "task waits", "tasks wait");
    } else if (waiting > 0 || !transfers.empty()) {
        state.kind = Kind::Syncing;
        std::uint64_t done = 0, total = 0;
        for (const auto& t : transfers) {
            done += number(t, "completed");
            total += number(t, "total");
        }
        state.tooltip = "Syncing: " + plural(waiting, "task", "tasks") + " waiting";
        // The percentage comes from completed and total bytes summed over all transfers, so 30 of
        // 120 shows 25%. A total of 0 shows 0% rather than dividing by zero.
        if (!transfers.empty())
            state.tooltip += ", " + plural(transfers.size(), "download", "downloads") + " " +
                             std::to_string(total == 0 ? 0 : done * 100 / total) + "% (" + byteCount(done) + " of " +
                             byteCount(total) + ")";
    } else {
        state.kind = Kind::InSync;
        state.tooltip = "In sync";
    }
    return state;
}

DesktopIcon::DesktopIcon(std::atomic<bool>& stop, std::string driveFolder)
    : stop_(stop), driveFolder_(std::move(driveFolder)) {
    // When the setting is exactly "0", no thread starts; thread_ stays unjoinable, so the
    // destructor has nothing to join.
    if (const char* setting = std::getenv("SKYFOLD_STATUS_ICON"); setting != nullptr && std::string_view(setting) == "0")
        return;
    thread_ = std::thread([this] { run(); });
}

DesktopIcon::~DesktopIcon() {
    // Setting ending_ before the join lets run leave its loop even when the shared stop flag is
    // never set.
    ending_.store(true);
    if (thread_.joinable()) thread_.join();
}

void DesktopIcon::run() {
    StatusIconActions actions;
    actions.openFolder = [folder = driveFolder_] { std::thread([folder] { openWithDesktop(folder); }).detach(); };
    actions.togglePause = [this] {
        setSyncPaused(processTransferGate(), !processTransferGate().paused());
        refreshNow_.store(true);
    };
    actions.quit = [this] {
        LogStatementA(INF) << "quit from the status icon" << std::endl;
        stop_.store(true);
    };
    actions.menuOpened = [this] {
        // Opening the menu marks every notice shown so far as seen, which clears the attention
        // state on the next pass.
        seenNotices_.store(fileNoticesShown().count);
        refreshNow_.store(true);
    };
    // Notices already present at start count as seen, so only later ones ask for attention.
    seenNotices_.store(fileNoticesShown().count);

    IconInputs inputs;
    inputs.status = collectStatus();
    StatusIcon icon(actions, iconStateFor(inputs));
    auto nextProbe = std::chrono::steady_clock::now();
    while (!ending_.load() && !stop_.load()) {
        if (std::chrono::steady_clock::now() >= nextProbe) {
            const bool reachable = processCloudAsIs().serviceAcceptsConnections(ProbeTimeout);
            // reachableSince is stamped only on a change from down to up. Because serviceReachable
            // starts true, a service that is up from the first probe leaves it nullopt.
            if (reachable && !inputs.serviceReachable) inputs.reachableSince = std::chrono::system_clock::now();
            inputs.serviceReachable = reachable;
            nextProbe = std::chrono::steady_clock::now() + ProbeEvery;
        }
        const FileNotices notices = fileNoticesShown();
        inputs.unseenNotices = notices.count - std::min(notices.count, seenNotices_.load());
        inputs.lastNotice = wideToUtf8(notices.last);
        inputs.status = collectStatus();
        icon.update(iconStateFor(inputs));
        // Waits up to ten 100 ms steps. exchange clears refreshNow_ and ends the wait early when a
        // menu action asked for a redraw.
        for (int i = 0; i < 10 && !refreshNow_.exchange(false) && !ending_.load() && !stop_.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace skyfold
