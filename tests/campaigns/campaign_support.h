// What the fault and crash campaigns share: the real client in a sandbox against a real
// skyfold-cloud, deterministic file contents, the cloud's records by folder, and the
// campaign size (SKYFOLD_CAMPAIGN=full for the documented figures, a smaller size otherwise).
// Single-threaded helpers unless stated; they throw std::runtime_error on a test API failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/tests/process_sandbox.h"
#include "tests/support/cloud_server.h"

namespace skyfold::campaign {

namespace fs = std::filesystem;

// True when SKYFOLD_CAMPAIGN=full: the campaign runs at the size its documentation states.
bool fullSize();

// `size` bytes derived from `seed` (the same seed gives the same bytes).
std::string contentFor(std::uint64_t seed, std::size_t size);

// The live (status 0) records of a folder, by name; several records of one name are kept.
std::vector<nlohmann::json> liveChildren(const nlohmann::json& records, const std::string& folderId, const std::string& name);
// The id of the live folder with this name directly below any folder; "" when there is none.
std::string folderId(const nlohmann::json& records, const std::string& name);
// The record with this cloud id; nullopt when there is none.
std::optional<nlohmann::json> recordById(const nlohmann::json& records, const std::string& cloudId);

// The placeholder's cloud id ("user.cloud.id"), "" when it has none.
std::string cloudIdOf(const fs::path& file);

// True when a mount is listed at `path` in /proc/self/mounts.
bool mounted(const fs::path& path);

// Figures of one process read from /proc: resident set (kB) and open descriptors.
long residentKb(pid_t pid);
long openDescriptors(pid_t pid);
// The highest resident set (VmHWM, kB) since the process started or since resetPeakResident.
long peakResidentKb(pid_t pid);
// Starts the process's VmHWM again from its current resident set; false when refused.
bool resetPeakResident(pid_t pid);
// The process's open descriptors that are sockets or pipes; -1 when they cannot be read.
long openSocketsAndPipes(pid_t pid);
// What each open descriptor of the process refers to ("3 -> /dev/fuse"), one a line.
std::string descriptorTargets(pid_t pid);

}  // namespace skyfold::campaign

namespace skyfold::campaign {

// Files below `root` (any depth, the settings folder `skip` left out) that hold one of the
// `secrets`, in UTF-8 or UTF-16LE, as "file: what" lines; `scanned` counts the files read.
std::vector<std::string> secretsFound(const fs::path& root, const fs::path& skip,
                                      const std::vector<std::pair<std::string, std::string>>& secrets,
                                      std::size_t& scanned);

// The permission bits of a file; 0xFFFF when it cannot be read.
unsigned modeOf(const fs::path& file);

}  // namespace skyfold::campaign

namespace skyfold::campaign {

// Test expectations after a campaign: no token of the settings file read at the start
// (`firstSettings`) or now, no refresh token and not `appSecret` in any file below
// `sandboxRoot` but the settings file's folder (log, console output, task file, staging,
// filter store, core dumps); the settings, task and log files have mode 0600. Returns the
// number of files read.
std::size_t expectNoSecretsLeft(const fs::path& sandboxRoot, const fs::path& settingsFile,
                                const std::string& firstSettings, const std::string& appSecret,
                                const fs::path& taskFile, const fs::path& logFile);

// The settings file's text, kept before a campaign for expectNoSecretsLeft.
std::string readText(const fs::path& file);
// The lines of `text` (a log) that hold one of `needles`, at most `maxLines` of them, to
// show with a failure.
std::string linesNaming(const std::string& text, const std::vector<std::string>& needles, std::size_t maxLines = 80);
// The end of a long output (a client's), at most `maxBytes`: where a failure shows.
std::string lastLines(const std::string& text, std::size_t maxBytes = 20000);

}  // namespace skyfold::campaign

namespace skyfold::campaign {

// What both campaigns start from: skyfold-cloud with a user, a sandbox for the installed-style
// client, the settings file as it was at the start, and where the client keeps its drive,
// task file and log. Check `server.started()` before use.
struct Stage {
    Stage();
    testsupport::CloudServer server;
    hosttest::Sandbox box;
    const fs::path settingsFile = box.root() / "config" / "brivon" / "user_info";
    std::string firstSettings;
    const fs::path root = box.home() / "BrivonDrive";
    const fs::path shelf = root / "我的书架";
    const fs::path bin = box.executable().parent_path();
    const fs::path taskFile = bin / "TaskQueueData.dat";
    const fs::path logFile = bin / "log" / "sky_fold.log";
    std::string shelfId;  // the shelf's cloud id

    // Start options for the client: the application secret and `environment`.
    hosttest::StartOptions clientOptions(std::vector<std::string> environment) const;
    // Waits up to 60 s for the client to serve the drive (the shelf lists).
    bool serving() const;
    // expectNoSecretsLeft over the sandbox with this stage's files; the files read.
    std::size_t expectNoSecretsLeft();
};

// How the files the user kept were found in the cloud.
struct SavedTally {
    int lost = 0;        // not saved, or saved with other bytes
    int duplicates = 0;  // live records beyond the first of one name
};
// Expects `name` saved below `folderId` (in `records`) with `content`: every live record of
// that name holds its MD5 and its bytes. What is missing or different counts as lost, records
// beyond the first as duplicates.
void expectSaved(testsupport::CloudServer& server, const nlohmann::json& records, const std::string& folderId,
                 const std::string& name, const std::string& content, SavedTally& tally);

}  // namespace skyfold::campaign
