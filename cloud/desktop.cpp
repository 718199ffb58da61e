/*
 * Hands a sign-in location to the desktop opener, after refusing an empty location or one that
 * begins with a dash, and logs any location that cannot be opened.
 */
#include "cloud/desktop.h"

#include "log/log_statement.h"
#include "platform/launcher.h"

namespace skyfold {

void openSignInLocation(const std::string& location) {
    if (location.empty()) return;
    if (location.front() == '-') {
        LogStatementA(ERR) << "sign-in location ignored: it begins with '-'" << std::endl;
        return;
    }
    if (!openWithDesktop(location)) LogStatementA(ERR) << "xdg-open could not open the sign-in location" << std::endl;
}

}  // namespace skyfold
