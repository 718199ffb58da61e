/*
 * Dispatches the user commands on args[1]. Help and version are printed here, status and pin go to
 * runStatusCommand and runPinCommand, and pause and resume send a command message over the command
 * socket and read a JSON answer. Every other command line returns nullopt, so the caller goes on
 * to its own start-up path. The help text is built from the home, config and data folders without
 * creating any of them.
 */
#include "host/user_commands.h"

#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include "host/command_message.h"
#include "host/pin_command.h"
#include "host/status_report.h"
#include "host/sync_folders.h"
#include "host/transfer_settings.h"
#include "platform/command_socket.h"
#include "platform/known_folders.h"
#include "platform/text.h"

namespace skyfold {
namespace {

namespace fs = std::filesystem;

// fwrite writes exactly text.size() bytes, and the flush makes the text appear at once even when
// stdout is a pipe.
void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// With a config folder of /home/u/.config this gives "/home/u/.config/brivon/user_info"; with none
// it gives the placeholder text.
std::string shown(const std::optional<fs::path>& folder, const char* below) {
    return folder ? (*folder / below).string() : std::string("(not known: HOME is not set)");
}

// Where the task file and log are kept, worked out without creating anything.
fs::path dataPlace() { return applicationFolderFor(executableFolder(), false); }

// `skyfold pause` / `skyfold resume`: asks the running instance; 0 done, 3 not running, 1 no
// readable answer.
int runPauseCommand(bool pause) {
    // Without a socket path no request is made, and the default-built reply stands for no
    // connection.
    const auto socketPath = commandSocketPath();
    const CommandReply answer =
        socketPath ? requestCommandReply(*socketPath,
                                         encodeCommandMessage(std::wstring(pause ? PauseRequestText : ResumeRequestText)),
                                         std::chrono::milliseconds(5000))
                   : CommandReply{};
    // Exit code 3 matches status's code for an instance that is not running, so scripts can test
    // either command the same way.
    if (!answer.connected) {
        std::fputs("Skyfold is not running (start it with `skyfold`, or see `skyfold --help`).\n", stderr);
        return 3;
    }
    // With exceptions off, unparsable text gives a discarded value and a missing reply gives null.
    // Neither is an object, so a late answer and a garbled one both end in exit 1.
    const nlohmann::json reply = answer.reply ? nlohmann::json::parse(*answer.reply, nullptr, false) : nlohmann::json();
    if (!reply.is_object() || !reply.contains("paused") || !reply["paused"].is_boolean()) {
        std::fputs("Skyfold is running but did not answer in time.\n", stderr);
        return 1;
    }
    // The printed state comes from the instance's answer, not from the request.
    print(reply["paused"].get<bool>() ? "Sync is paused: nothing is uploaded until `skyfold resume`.\n"
                                      : "Sync is running.\n");
    return 0;
}

}  // namespace

std::string versionText() { return std::string("skyfold ") + SKYFOLD_VERSION + "\n"; }

std::string usageText() {
    const auto home = homeFolder();
    // syncRootFor returns a wide string, converted here to UTF-8; an unknown home shows the
    // placeholder "~/BrivonDrive".
    const std::string drive = home ? wideToUtf8(syncRootFor(*home)) : std::string("~/BrivonDrive");
    // dataPlace creates nothing, so --help leaves no log folder behind.
    const fs::path data = dataPlace();
    return "Usage: skyfold [COMMAND]\n"
           "\n"
           "Skyfold shows your Brivon cloud library as the folder " + drive + ".\n"
           "Files appear there at once and download when opened; files you put into\n"
           "\"我的书架\" or \"我的文库\" are uploaded; deletes, renames and moves go to the cloud.\n"
           "\n"
           "Commands:\n"
           "  skyfold                    start the drive in the foreground (one per user;\n"
           "                             Ctrl-C stops it)\n"
           "  skyfold -stop              stop the running drive\n"
           "  skyfold status [--json]    is the drive connected, does the service answer, what\n"
           "                             waits to upload, which downloads run, recent errors\n"
           "                             (exit code 3 when the drive is not running)\n"
           "  skyfold pause              stop uploads and queued work (kept, also across a\n"
           "                             restart); opening a cloud file still downloads it\n"
           "  skyfold resume             go on where the pause stopped\n"
           "  skyfold pin PATH...        keep files (or folders) on this device: they are\n"
           "                             downloaded now and kept (\"始终保留在此设备上\")\n"
           "  skyfold unpin PATH...      free up space (\"释放空间\"): the local copy goes; the file\n"
           "                             stays in the cloud and downloads again when opened\n"
           "  skyfold free-up-space PATH...  the same as unpin\n"
           "  skyfold -h, --help         this help\n"
           "  skyfold --version          the version\n"
           "Any other command line is handed to the running drive, which acts only on -stop.\n"
           "\n"
           "Start at login (after scripts/install.sh or `cmake --install build --prefix ~/.local`):\n"
           "  systemctl --user daemon-reload; systemctl --user enable --now skyfold.service\n"
           "  Desktops without systemd start it through the installed autostart entry.\n"
           "  The file manager's context menu (Nautilus scripts, Dolphin) offers\n"
           "  \"始终保留在此设备上\" and \"释放空间\".\n"
           "\n"
           "Settings file (written when you sign in with Lumo笔记):\n"
           "  " + shown(configFolder(), "brivon/user_info") + "\n"
           "Environment settings:\n"
           "  SKYFOLD_APP_SECRET    the application secret (28 lowercase hex characters) that\n"
           "                        signs service requests; without it nothing is signed\n"
           "  SKYFOLD_PRODUCT_URL   the product page address stored with the drive's registration\n"
           "  SKYFOLD_CA_FILE       an extra certificate authority file for TLS\n"
           "  SKYFOLD_PARALLEL_TRANSFERS  uploads and other cloud tasks run at once (1-16, default 4)\n"
           "  SKYFOLD_MAX_UPLOAD_KBPS, SKYFOLD_MAX_DOWNLOAD_KBPS  bandwidth limits in KiB/s for\n"
           "                        all transfers together (0: none); also settings file lines\n"
           "                        max_upload_kbps=N and max_download_kbps=N\n"
           "  For the systemd unit put them into ~/.config/environment.d/skyfold.conf\n"
           "  (KEY=value lines) or ~/.config/brivon/skyfold.env.\n"
           "\n"
           "Files:\n"
           "  log:        " + (data / "log" / "sky_fold.log").string() + "\n"
           "  task file:  " + (data / "TaskQueueData.dat").string() + " (uploads and deletes\n"
           "              waiting; kept across restarts)\n"
           "\n"
           "See skyfold(1) for more.\n";
}

std::optional<int> runUserCommand(const std::vector<std::string>& args) {
    // args[0] is the program; a bare "skyfold" returns nullopt, and the caller starts the drive.
    if (args.size() < 2) return std::nullopt;
    const std::string& command = args[1];
    const std::vector<std::string> rest(args.begin() + 2, args.end());
    if (command == "-h" || command == "--help") {
        print(usageText());
        return 0;
    }
    if (command == "--version") {
        print(versionText());
        return 0;
    }
    if (command == "status") {
        if (rest.empty()) return runStatusCommand(false);
        // Only exactly one "--json" is accepted; "status --json --json" or "status --bogus" exit
        // 2.
        if (rest.size() == 1 && rest[0] == "--json") return runStatusCommand(true);
        std::fputs("usage: skyfold status [--json]\n", stderr);
        return 2;
    }
    if (command == "pause" || command == "resume") {
        // Extra words after pause or resume are refused before any socket is contacted.
        if (!rest.empty()) {
            std::fprintf(stderr, "usage: skyfold %s\n", command.c_str());
            return 2;
        }
        return runPauseCommand(command == "pause");
    }
    if (command == "pin" || command == "unpin" || command == "free-up-space") {
        std::vector<std::string> paths;
        // After "--" every argument is a path, even one that starts with '-'. A lone "-" is a path
        // too, because of the size test. So "pin -- -notes.txt" pins "-notes.txt", while "pin -x"
        // exits 2.
        bool options = true;
        for (const std::string& arg : rest) {
            if (options && arg == "--") {
                options = false;
            } else if (options && arg.size() > 1 && arg[0] == '-') {
                std::fprintf(stderr, "usage: skyfold %s [--] PATH...\n", command.c_str());
                return 2;
            } else {
                paths.push_back(arg);
            }
        }
        // The list may be empty; runPinCommand then decides what to report.
        return runPinCommand(command == "pin", paths);
    }
    // "-stop" and every unknown word land here and are left to the caller.
    return std::nullopt;
}

}  // namespace skyfold
