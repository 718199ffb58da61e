#include "cloud/desktop.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

#include "log/log_statement.h"
#include "platform/console.h"

extern char** environ;

namespace skyfold {

void openWithDesktop(const std::string& location) {
    if (location.empty()) return;
    if (location.front() == '-') {
        LogStatementA(ERR) << "sign-in location ignored: it begins with '-'";
        return;
    }
    std::string program = "xdg-open";
    std::string argument = location;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) {
        LogStatementA(ERR) << "xdg-open could not be started: " << std::strerror(rc);
        return;
    }
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

void showUserNotice(const std::wstring& text) { consoleWrite(L"[Lumo云同步盘] " + text + L"\n"); }

}  // namespace skyfold
