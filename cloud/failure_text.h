// Telling transport failures apart in the log. libcurl puts the time an attempt took into
// its message ("Failed to connect to 127.0.0.1 port 1 after 0 ms: ..."), so two attempts
// that failed alike read differently whenever one of them was a little slower.
#pragma once

#include <string>
#include <string_view>

namespace skyfold {

// `text` with the figure after every "after " (a duration) replaced by "#": equal for two
// attempts that failed the same way, whatever each one took.
std::string failureWithoutDurations(std::string_view text);

}  // namespace skyfold
