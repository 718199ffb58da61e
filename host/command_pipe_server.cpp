#include "host/command_pipe_server.h"

#include <memory>
#include <ostream>
#include <system_error>

#include "host/command_message.h"
#include "host/shared_state.h"
#include "log/log_statement.h"
#include "platform/command_socket.h"

namespace skyfold {

void handleCommandMessage(std::string_view bytes) {
    if (!isStopCommand(decodeCommandMessage(bytes))) return;
    LogStatement(INF) << L"收到-stop命令" << std::endl;
    stopRequested.store(true);
}

void runCommandPipeServer() {
    std::unique_ptr<CommandSocketServer> server;
    const auto path = commandSocketPath();
    if (!path) return;
    try {
        server = std::make_unique<CommandSocketServer>(*path);
    } catch (const std::exception&) {
        return;
    }
    server->serve(handleCommandMessage);
}

}  // namespace skyfold
