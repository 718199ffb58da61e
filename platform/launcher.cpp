#include "platform/launcher.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include <sys/wait.h>

#include "platform/child_process.h"

namespace skyfold {
namespace {

constexpr auto kReportWindow = std::chrono::milliseconds(500);

}  // namespace

bool openWithDesktop(const std::string& target) {
    if (target.empty()) return false;
    try {
        const pid_t pid = startProgram({"xdg-open", target});
        if (pid < 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + kReportWindow;
        int status = 0;
        for (;;) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            if (done < 0 && errno != EINTR) return true;  // reaped elsewhere: it did start
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Still running (some openers stay until the document is closed): reap it later so
        // it never lingers as a zombie.
        std::thread([pid] {
            int st = 0;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace skyfold
