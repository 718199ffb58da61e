// `skyfold status`: what the running instance is doing.
//
// Instance side: collectStatus() gathers, on the command socket thread, the drive's path and
// connection, the service's last answer, the signed-in user id, the first waiting tasks, the
// running downloads and the last errors as one JSON object. Each source is read under its own
// small lock (or none), so a status request never holds up the client's work.
//
// Command side: runStatusCommand asks the running instance over the command socket and prints
// formatStatus (plain lines) or the JSON itself. Exit codes: 0 answered, 3 no instance runs,
// 1 the instance did not answer in time or answered something unreadable.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace skyfold {

// The request's command line. A later launch's forwarded line is never exactly this text,
// since `skyfold status` is answered by the command itself and not forwarded.
inline constexpr std::wstring_view StatusRequestText = L"status";
inline constexpr std::size_t StatusTaskCount = 5;  // waiting tasks listed by path

nlohmann::json collectStatus();
std::string formatStatus(const nlohmann::json& status);
int runStatusCommand(bool json);

}  // namespace skyfold
