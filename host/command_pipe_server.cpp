#include "host/command_pipe_server.h"

#include <memory>
#include <ostream>
#include <system_error>

#include "host/command_message.h"
#include "host/shared_state.h"
#include "host/status_report.h"
#include "log/log_statement.h"
#include "platform/command_socket.h"

namespace skyfold {

void handleCommandMessage(std::string_view bytes) {
    if (!isStopCommand(decodeCommandMessage(bytes))) return;
    LogStatement(INF) << L"收到-stop命令" << std::endl;
    stopRequested.store(true);
}

std::string answerCommandMessage(std::string_view bytes) {
    std::wstring request(StatusRequestText);
    request.push_back(L'\0');
    if (decodeCommandMessage(bytes) == request)
        return collectStatus().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    handleCommandMessage(bytes);
    return {};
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
    server->serveWithReplies(answerCommandMessage);
}

}  // namespace skyfold
