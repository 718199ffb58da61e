// Texts of the user commands' progress and status lines. Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace skyfold {

// "[#########-----------]  45%": `width` cells filled in proportion to done/total (a total
// of 0 shows an empty bar at 0%); done beyond total counts as total.
std::string progressBar(std::uint64_t done, std::uint64_t total, std::size_t width = 20);
// 1536 -> "1.5 KiB", 3 * 1024 * 1024 -> "3.0 MiB", 12 -> "12 B".
std::string byteCount(std::uint64_t bytes);
// The time as local time "2026-12-16 21:04:05".
std::string localTimeText(std::chrono::system_clock::time_point time);
// The time as UTC ISO 8601 "2026-12-16T21:04:05Z", and back (nullopt-like: false on text
// that is not in that form).
std::string isoTimeText(std::chrono::system_clock::time_point time);
bool parseIsoTime(const std::string& text, std::chrono::system_clock::time_point& time);

}  // namespace skyfold
