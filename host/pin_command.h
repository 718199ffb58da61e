// `skyfold pin PATH...` keeps files on this device; `skyfold unpin PATH...` (also
// `free-up-space`) frees their space again. Each works as a user would, from this process:
// by setting the `user.cloud.pin` attribute through the mounted drive; the running client
// then downloads or drops the content. A folder is pinned or unpinned with everything below
// it. A pinned file is waited for until it is on the device (with a progress bar when the
// output is a terminal); an unpinned one until its space is freed.
//
// Every path gets one line: what was done on standard output, or why not on standard error
// (not in the drive, no such item, drive not connected, not in sync so it cannot be freed,
// ...). Returns 0 when every path succeeded, 1 when any failed, 2 without paths.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace skyfold {

struct PinWaits {
    std::chrono::milliseconds poll{200};
    std::chrono::milliseconds stalled{60000};  // a download that moves no byte for this long fails
    std::chrono::milliseconds freeing{20000};  // how long unpinning waits for the space to go
};

int runPinCommand(bool pin, const std::vector<std::string>& paths, const PinWaits& waits = {});

}  // namespace skyfold
