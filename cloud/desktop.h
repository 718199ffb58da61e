// The two ways the cloud client reaches the user, as replaceable functions: opening the
// sign-in location and showing a notice (which the host supplies: the cloud client does not
// know the shell). Neither may block the calling thread for long.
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

}  // namespace skyfold
