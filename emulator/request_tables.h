// The HTTP library's one-time request tables, built before any request worker runs.
//
// The prebuilt HTTP library builds a few tables the first time a request needs them (the
// methods it accepts, the patterns of a Range header), as function-local statics. Built by
// one worker of the pool while the others serve requests, every later read on another worker
// is ordered after that construction only by the guard inside the prebuilt library, where
// ThreadSanitizer cannot see it: each such read shows as a data race in the sanitizer build.
// Built here, on a throwaway server whose threads are all joined before the real server's
// pool starts, the tables are made before any worker of that pool exists.
#pragma once

namespace skyfold::emulator {

// Serves one request on a loopback server of its own and stops it; false when that could
// not be done (the tables are then built by the first request, as without this call).
bool buildRequestTables();

}  // namespace skyfold::emulator
