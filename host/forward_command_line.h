// A later launch's only job: hand its command line to the running instance.
// forwardCommandLine sends joinCommandLine(args) as one command message over the command
// socket and gives up silently when no server takes it (none running, busy, stale socket).
// It never waits for a busy server and never retries; the caller exits with 0 either way.
#pragma once

#include <string>
#include <vector>

namespace skyfold {

void forwardCommandLine(const std::vector<std::wstring>& args);

}  // namespace skyfold
