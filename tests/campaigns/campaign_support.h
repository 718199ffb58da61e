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

// Peak figures of one process read from /proc: resident set (kB) and open descriptors.
long residentKb(pid_t pid);
long openDescriptors(pid_t pid);

}  // namespace skyfold::campaign
