// The two ways the client reaches the user from the cloud client, as replaceable functions:
// opening the sign-in location and showing a notice. Neither blocks the calling thread.
#pragma once

#include <functional>
#include <string>

namespace skyfold {

using UrlOpener = std::function<void(const std::string& location)>;
using UserNotifier = std::function<void(const std::wstring& text)>;

// Starts `xdg-open <location>` with posix_spawnp and an argument vector (never a shell),
// without waiting for it; the child is reaped on a detached thread. Opens nothing for an
// empty location or one that starts with '-' (it would be read as an option). Failures to
// start are logged (ERR) and otherwise ignored.
void openWithDesktop(const std::string& location);

// The notice for the user: one line "[Lumo云同步盘] <text>" on standard output.
void showUserNotice(const std::wstring& text);

}  // namespace skyfold
