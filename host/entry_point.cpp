#include "host/entry_point.h"

#include <chrono>
#include <clocale>
#include <exception>
#include <ostream>
#include <system_error>
#include <thread>

#include "host/command_pipe_server.h"
#include "host/desktop_icon.h"
#include "host/forward_command_line.h"
#include "host/process_cloud.h"
#include "host/shared_state.h"
#include "host/sync_folders.h"
#include "host/transfer_settings.h"
#include "host/user_commands.h"
#include "log/log_statement.h"
#include "log/process_logger.h"
#include "platform/console.h"
#include "platform/known_folders.h"
#include "platform/named_mutex.h"
#include "platform/signals.h"
#include "platform/text.h"
#include "provider/sync_root_connection.h"
#include "shell/search_indexer.h"
#include "shell/sync_root_registration.h"
#include "sync/client_sync.h"
#include "sync/task_queue.h"

namespace skyfold {

// Each step reports its own failures and the sequence goes on; only an exception ends it
// early, and the entry point then stops the process.
void runSyncClient() {
    AddFolderToSearchIndexer(syncRootPath());
    RegisterSyncRoot(syncRootPath());
    // The callbacks' bindings live as long as the process: a callback may still run while
    // the process winds down.
    static ProviderBindings* bindings =
        new ProviderBindings{processCloud(), TaskQueue::instance(), processActivity()};
    TaskQueue::instance().holdWhilePaused(processTransferGate());
    // On the session bus while the client runs; taken off before the drive disconnects.
    DesktopIcon icon(stopRequested, wideToUtf8(syncRootPath()));
    connectSyncRoot(syncRootPath(), *bindings);
    // Once connected, disconnect on the way out even when the loop throws: a FUSE mount
    // whose process has gone stays broken ("Transport endpoint is not connected") until
    // the next start.
    try {
        runWatchAndWait(processCloud(), stopRequested, syncRootPath(), processActivity());
    } catch (...) {
        disconnectSyncRoot();
        UnregisterSyncRoot();
        throw;
    }
    disconnectSyncRoot();
    UnregisterSyncRoot();
}

int runEntryPoint(const std::vector<std::wstring>& args, void (*runClient)()) {
    NamedMutex instance = NamedMutex::create(SingleInstanceMutexName);
    if (instance.outcome() == NamedMutex::Outcome::AlreadyExists) {
        forwardCommandLine(args);
        return 0;
    }
    // Any other outcome, a failure to take the lock included, makes this the running instance.
    if (args.size() > 1) {
        instance.close();
        return 0;
    }

    // From here on a stop signal winds the client down through stopRequested, the same way
    // "-stop" does, instead of killing it half-way through start-up or shut-down.
    ignoreBrokenPipe();
    installStopSignalHandlers(stopRequested);
    try {
        std::thread(runCommandPipeServer).detach();
    } catch (const std::system_error& e) {
        consolePrintf(L"Could not start the command pipe server: %s\n", e.what());
        return 1;
    }

    std::setlocale(LC_ALL, "");
    openProcessLogger();
    setLogSinks(WideLogSink, NarrowLogSink);
    LogStatementA(INF) << "start" << std::endl;
    // A pause or resume that reached the command socket already has set the flag file too.
    setUpTransferGate(processTransferGate(), stopRequested);
    consolePrintf(L"Press ctrl-C to stop gracefully\n");
    consolePrintf(L"-------------------------------\n");

    const auto profile = homeFolder();
    // A relative profile folder would put the sync root wherever the process was started.
    if (!profile || !profile->is_absolute()) {
        consolePrintf(L"获取用户目录失败\n");
        return 1;
    }

    int exitCode = 0;
    try {
        if (setUpSyncFolders(syncRootFor(*profile))) {
            runClient();
            exitCode = 1;
        }
    } catch (const std::exception& e) {
        stopRequested.store(true);
        LogStatementA(ERR) << "client stopped by an error: " << e.what() << std::endl;
        exitCode = 0;
    } catch (...) {
        stopRequested.store(true);
        LogStatementA(ERR) << "client stopped by an unknown error" << std::endl;
        exitCode = 0;
    }
    instance.close();
    return exitCode;
}

int skyfoldMain(int argc, char** argv) {
    // help, version, status, pin and unpin are answered here and never forwarded.
    if (auto code = runUserCommand(std::vector<std::string>(argv, argv + (argc > 0 ? argc : 0)))) return *code;
    std::vector<std::wstring> args;
    args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
    for (int i = 0; i < argc; ++i) args.push_back(utf8ToWide(argv[i]));
    return runEntryPoint(args);
}

}  // namespace skyfold
