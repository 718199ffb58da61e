// Opening a document or web address with the user's desktop (the "open" action of a file
// manager): xdg-open, started directly with the target as its one argument, never through a
// shell, so nothing in the target is expanded or split.
// Thread-safe; never throws. The call waits at most about half a second: long enough to
// report an opener that fails at once (missing, or refusing the target); an opener still
// running after that is left to finish on its own and reaped in the background.
#pragma once

#include <string>

namespace skyfold {

// false for an empty target (nothing is started), when xdg-open cannot be started, or when
// it ends at once with a failure status; true otherwise.
bool openWithDesktop(const std::string& target);

}  // namespace skyfold
