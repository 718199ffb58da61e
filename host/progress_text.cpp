/*
 * Turns byte counts, progress and clock times into the text of the command-line progress and
 * status lines, and reads the UTC form back. Each function works only on its arguments and keeps
 * no state.
 */
#include "host/progress_text.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace skyfold {

std::string progressBar(std::uint64_t done, std::uint64_t total, std::size_t width) {
    const std::uint64_t shown = std::min(done, total);
    // The multiplication is done in long double so that shown * width cannot overflow 64 bits. For
    // example, done 45, total 100, width 20 gives 45 * 20 / 100 = 9 '#' cells and 11 '-' cells.
    const std::size_t filled =
        total == 0 ? 0 : static_cast<std::size_t>(static_cast<long double>(shown) * width / total);
    const unsigned percent = total == 0 ? 0 : static_cast<unsigned>(static_cast<long double>(shown) * 100 / total);
    char tail[8];
    // Since shown never exceeds total, percent is at most 100, so the longest tail, "] 100%", is 6
    // characters plus the NUL and fits the 8-byte buffer.
    std::snprintf(tail, sizeof tail, "] %3u%%", percent);
    return "[" + std::string(filled, '#') + std::string(width - filled, '-') + tail;
}

std::string byteCount(std::uint64_t bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    long double value = static_cast<long double>(bytes);
    std::size_t unit = 0;
    // For example, 1536 is divided once to 1.5 and shows as "1.5 KiB". The unit bound stops at
    // TiB, so larger sizes show as many TiB.
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1Lf %s", value, units[unit]);
    return text;
}

std::string localTimeText(std::chrono::system_clock::time_point time) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

std::string isoTimeText(std::chrono::system_clock::time_point time) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

bool parseIsoTime(const std::string& text, std::chrono::system_clock::time_point& time) {
    std::tm tm{};
    // The whole text must match the format; trailing characters make *end non-NUL and the parse
    // fail. timegm reads tm as UTC, the inverse of gmtime_r in isoTimeText.
    const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    if (end == nullptr || *end != '\0') return false;
    time = std::chrono::system_clock::from_time_t(::timegm(&tm));
    return true;
}

}  // namespace skyfold
