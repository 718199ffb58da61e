// The running instance's side of the command socket.
//
// runCommandPipeServer() is the body of a detached thread started before logging is set
// up: it listens on commandSocketPath() for the rest of the process and never returns,
// unless the socket cannot be set up, in which case it returns at once without a message
// (later launches then find no socket and forward nothing).
//
// handleCommandMessage(bytes) acts on one received message: a text containing "-stop"
// logs "收到-stop命令" at INF and sets stopRequested; any other text is ignored.
// answerCommandMessage(bytes) is what the server runs: a message whose text is exactly the
// status request is answered with the status JSON (UTF-8); everything else goes to
// handleCommandMessage and gets no reply.
// The texts "pause" and "resume" pause or resume sync (host/transfer_settings.h) and are
// answered with {"paused": true|false}.
#pragma once

#include <string>
#include <string_view>

namespace skyfold {

void runCommandPipeServer();
void handleCommandMessage(std::string_view bytes);
std::string answerCommandMessage(std::string_view bytes);

}  // namespace skyfold
