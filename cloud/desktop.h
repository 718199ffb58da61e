// The two ways the cloud client reaches the user, as replaceable functions: opening the
// sign-in location and showing a notice. Neither blocks the calling thread for long.
#pragma once

#include <functional>
#include <string>

namespace skyfold {

using UrlOpener = std::function<void(const std::string& location)>;
using UserNotifier = std::function<void(const std::wstring& text)>;

// Opens the sign-in location with the desktop (xdg-open with an argument vector, never a
// shell). Opens nothing for an empty location or one that starts with '-' (xdg-open would
// read it as an option); a location it cannot open is logged (ERR) and otherwise ignored.
void openSignInLocation(const std::string& location);

// The user notice (console line and desktop notification) sent from a thread of its own,
// so a slow or absent notification service never holds the caller.
void showUserNotice(const std::wstring& text);

}  // namespace skyfold
