// The process entry point: single instance, forwarding, start-up and shut-down order.
//
// runEntryPoint(args) takes the whole command line (args[0] is the program path and is never
// used) and returns the process exit code:
//   later launch (command line forwarded, or no running instance reachable)  0
//   first launch with arguments (nothing is started)                           0
//   profile folder not found                                                   1
//   setUpSyncFolders returned false                                            0
//   full run ended by a stop request                                           1
//   an exception during the run                                                0
// It is called once per process, on the main thread; it starts the detached command socket
// thread and installs the stop signal handlers, so it is not for use inside tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace skyfold {

inline constexpr std::string_view SingleInstanceMutexName = "Global\\BrivonSkyfold_Mutex";

// The client's run, from a ready sync root until the stop request has been carried out.
void runSyncClient();

// `runClient` is the run of step 12; tests put a failing one in its place.
int runEntryPoint(const std::vector<std::wstring>& args, void (*runClient)() = runSyncClient);
// main(): runs a user command (help, version, status, pin, unpin; host/user_commands.h) when
// the command line names one, else converts the UTF-8 arguments and runs the entry point.
int skyfoldMain(int argc, char** argv);

}  // namespace skyfold
