// Path helpers of the log library: narrow (UTF-8) paths with "/" separators.
// All functions are reentrant and never throw except std::bad_alloc.
// Paths longer than kLogPathMax bytes are refused (join_path fails, make_dirs returns
// ENAMETOOLONG) rather than cut, so a log never lands in a shortened, unexpected place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace skyfold {

constexpr std::size_t kLogPathMax = 4096;

// Module handle of the executable; 0 (no module) also resolves to the executable.
constexpr std::intptr_t kLogModuleExecutable = -1;

// In place: after an optional leading pair of backslashes (a network path, kept as is),
// every backslash becomes "/" and every run of separators collapses to one "/".
// Returns the resulting length.
std::size_t normalize_path(std::string& path);

// Appends `name` (without its leading "/") to the directory in `dir`, both normalised.
// An empty directory gives the name alone. Returns false, leaving `dir` unchanged, when
// the two lengths together exceed kLogPathMax.
bool join_path(std::string& dir, std::string_view name);

// The module's full path, normalised and cut after its last "/" (the "/" stays); empty
// when there is none. Every module handle names the executable on Linux.
std::string module_dir(std::intptr_t module);

// Full path of the running executable (/proc/self/exe), empty when it cannot be read.
std::string executable_path();

// Creates every missing directory on `path`. 0 on success (also when it already is a
// directory), the errno of the first failure, -1 for an empty path.
int make_dirs(std::string_view path);

// True when `path` is relative in the logger's sense: it does not begin with "/", does not
// begin with two backslashes and contains no ":".
bool is_relative_log_path(std::string_view path);

}  // namespace skyfold
