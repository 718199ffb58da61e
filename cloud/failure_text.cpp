/*
 * Rewrites a failure message so that the digits after each "after " are replaced by a single '#'.
 */
#include "cloud/failure_text.h"

namespace skyfold {

std::string failureWithoutDurations(std::string_view text) {
    constexpr std::string_view Marker = "after ";
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at = text.find(Marker); at != std::string_view::npos; at = text.find(Marker, from)) {
        const std::size_t digits = at + Marker.size();
        std::size_t end = digits;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        out.append(text.substr(from, digits - from));
        // A whole run of digits becomes one '#', so "after 12 ms" and "after 3 ms" both read
        // "after # ms"; an "after " with no digits is copied unchanged.
        if (end > digits) out.push_back('#');
        from = end;
    }
    out.append(text.substr(from));
    return out;
}

}  // namespace skyfold
