// Small helpers shared by the filter's sources (cloud_filter.cpp, fuse_handlers.cpp).
// Internal to the library; everything is inline and stateless.
#pragma once

#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "filter/placeholder_state.h"
#include "platform/win32_error.h"

struct fuse_file_info;

namespace skyfold::filter_detail {

inline constexpr const char* kCloudPrefix = "user.cloud.";
inline constexpr const char* kPrivatePrefix = "user.skyfold.";
inline constexpr std::int64_t kTransferAlignment = 4096;
inline constexpr std::uint32_t kTransferringStatus = 4;  // the shell's "transferring"
// The kernel retries a failed read at once; within this window it gets the same answer.
inline constexpr std::chrono::milliseconds kRetryWindow{300};
// Listings at least this long are made by two threads.
inline constexpr std::uint32_t kParallelPlaceholders = 512;
// How long the kernel keeps the entries and attributes the filter gives it (seconds).
inline constexpr double kKernelCacheSeconds = 30;
// A listing that began this long after the one that gave the kernel every entry of a folder
// with its attributes still finds them all valid: the rest of the time-out is left for the
// listing itself and for the program's questions about each entry after it.
inline constexpr std::chrono::seconds kEntriesKnownFor{20};
inline constexpr decltype(statfs::f_type) kFuseSuperMagic = 0x65735546;

inline bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

inline HRESULT fromWin32(std::uint32_t code) { return hresultFromWin32(code); }

// "/a/b" -> "/a"; "/a" -> "/".
inline std::string parentOf(const std::string& rel) {
    auto slash = rel.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : rel.substr(0, slash);
}

inline std::string joinRel(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// One path component that names nothing but an entry of its folder.
inline bool validComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.size() <= 255;
}


// The value of `user.cloud.state`.
inline std::string stateText(const PlaceholderState* state, bool directory) {
    if (state == nullptr || !state->placeholder) return "ordinary";
    std::string text = "placeholder ";
    text += state->inSync ? "in-sync " : "not-in-sync ";
    // Not in the cloud yet: the item waits for its upload.
    if (!state->inSync && !state->hasCloudIdentity()) text += "pending ";
    if (directory) {
        text += state->populationEnabled ? "on-demand" : "populated";
    } else {
        text += state->hydrated ? "hydrated" : (state->localRanges.empty() ? "dehydrated" : "partial");
    }
    return text;
}

}  // namespace skyfold::filter_detail
