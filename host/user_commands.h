// The commands a user types besides starting the client: help, version, status, pause,
// resume, pin, unpin.
//
// runUserCommand(args) answers when args[1] names one of them and returns its exit code;
// for any other command line it returns nullopt and the caller runs the entry point, so
// "-stop" and every other line are forwarded to the running instance as before. None of
// these commands starts or stops the client, whether an instance runs or not.
//
//   -h, --help                 usage, exit 0
//   --version                  name and version, exit 0
//   status [--json]            runStatusCommand (0, 1, or 3 when no instance runs)
//   pause | resume             the running instance pauses or resumes sync (0, 1, or 3)
//   pin PATH...                runPinCommand(true)
//   unpin | free-up-space PATH...  runPinCommand(false)
// Unknown options of these commands print a short usage line and exit 2.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace skyfold {

std::optional<int> runUserCommand(const std::vector<std::string>& args);
std::string usageText();
std::string versionText();

}  // namespace skyfold
