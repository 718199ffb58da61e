// Stop signals: SIGINT, SIGTERM and SIGHUP ask the client to shut down gracefully.
//
// installStopSignalHandlers(flag) makes each of the three signals store true into `flag`
// (an atomic store, async-signal-safe) and nothing else; the process goes on and the code
// that polls the flag winds down. Every later delivery does the same again. Calling it
// again, from any thread, only changes which flag is set. `flag` must live until the
// process ends (the process-wide stop flag does). Handlers use SA_RESTART, so blocking
// calls elsewhere are not interrupted with EINTR. Returns false (errno set) when a handler
// could not be installed.
//
// ignoreBrokenPipe() makes writes to a closed socket or pipe fail with EPIPE instead of
// ending the process.
#pragma once

#include <atomic>

namespace skyfold {

bool installStopSignalHandlers(std::atomic<bool>& flag);
bool ignoreBrokenPipe();

}  // namespace skyfold
