#include "tests/campaigns/campaign_support.h"

#include <sys/xattr.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace skyfold::campaign {

bool fullSize() {
    const char* value = std::getenv("SKYFOLD_CAMPAIGN");
    return value != nullptr && std::string(value) == "full";
}

std::string contentFor(std::uint64_t seed, std::size_t size) {
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + 1);
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t v = rng();
        for (std::size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
    }
    return out;
}

std::vector<nlohmann::json> liveChildren(const nlohmann::json& records, const std::string& folderId,
                                         const std::string& name) {
    std::vector<nlohmann::json> out;
    for (const auto& r : records) {
        if (r.value("parentFolderId", "") == folderId && r.value("name", "") == name && r.value("status", 1) == 0)
            out.push_back(r);
    }
    return out;
}

std::string folderId(const nlohmann::json& records, const std::string& name) {
    for (const auto& r : records) {
        if (r.value("name", "") == name && r.value("fileType", 1) == 0 && r.value("status", 1) == 0)
            return r.value("cloudId", "");
    }
    return {};
}

std::optional<nlohmann::json> recordById(const nlohmann::json& records, const std::string& cloudId) {
    for (const auto& r : records) {
        if (r.value("cloudId", "") == cloudId) return r;
    }
    return std::nullopt;
}

std::string cloudIdOf(const fs::path& file) {
    char value[256] = {};
    const ssize_t n = ::getxattr(file.c_str(), "user.cloud.id", value, sizeof value);
    return n > 0 ? std::string(value, static_cast<std::size_t>(n)) : std::string();
}

bool mounted(const fs::path& path) {
    std::ifstream in("/proc/self/mounts");
    std::string device, point;
    std::string rest;
    while (in >> device >> point && std::getline(in, rest)) {
        if (point == path.string()) return true;
    }
    return false;
}

long residentKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

long openDescriptors(pid_t pid) {
    std::error_code ec;
    long n = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return ec ? -1 : n;
}

}  // namespace skyfold::campaign
