/*
 * Sends a later launch's arguments to the running instance as one encoded command message, when a
 * socket path exists.
 */
#include "host/forward_command_line.h"

#include "host/command_message.h"
#include "platform/command_socket.h"

namespace skyfold {

void forwardCommandLine(const std::vector<std::wstring>& args) {
    if (const auto path = commandSocketPath()) sendCommandMessage(*path, encodeCommandMessage(joinCommandLine(args)));
}

}  // namespace skyfold
