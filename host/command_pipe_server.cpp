/*
 * Serves the running instance's command socket by decoding each received message. Exact status,
 * pause or resume requests get a JSON reply, and any other text is only checked for the stop
 * command. The server thread returns early only when there is no socket path or the server cannot
 * be built.
 */
#include "host/command_pipe_server.h"

#include <memory>
#include <ostream>
#include <system_error>

#include "host/command_message.h"
#include "host/shared_state.h"
#include "host/status_report.h"
#include "host/transfer_settings.h"
#include "log/log_statement.h"
#include "platform/command_socket.h"

namespace skyfold {

void handleCommandMessage(std::string_view bytes) {
    if (!isStopCommand(decodeCommandMessage(bytes))) return;
    LogStatement(INF) << L"收到-stop命令" << std::endl;
    stopRequested.store(true);
}

std::string answerCommandMessage(std::string_view bytes) {
    const std::wstring text = decodeCommandMessage(bytes);
    auto is = [&text](std::wstring_view request) {
        // The decoded text still ends in its NUL, so a match is the request plus exactly one NUL.
        // A request followed by anything else falls through to handleCommandMessage.
        return text.size() == request.size() + 1 && text.starts_with(request) && text.back() == L'\0';
    };
    if (is(StatusRequestText)) return collectStatus().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (is(PauseRequestText) || is(ResumeRequestText)) {
        setSyncPaused(processTransferGate(), is(PauseRequestText));
        return nlohmann::json{{"paused", processTransferGate().paused()}}.dump();
    }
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
