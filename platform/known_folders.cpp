#include "platform/known_folders.h"

#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace skyfold {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> absoluteEnv(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || v[0] != '/') return std::nullopt;  // XDG: relative values are ignored
    return fs::path(v);
}

std::optional<fs::path> xdgOrHome(const char* var, const char* below) {
    if (auto p = absoluteEnv(var)) return p;
    if (auto home = homeFolder()) return *home / below;
    return std::nullopt;
}

// <base>/skyfold-<uid>: created 0700 when missing, then accepted only as a real folder (not
// a link) owned by this user with no access for anyone else.
std::optional<fs::path> privateFolderIn(const fs::path& base) {
    const fs::path dir = base / ("skyfold-" + std::to_string(getuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) return std::nullopt;
    return dir;
}

}  // namespace

std::optional<fs::path> homeFolder() {
    if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') return fs::path(h);
    struct passwd pw {};
    struct passwd* result = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr && pw.pw_dir != nullptr)
        return fs::path(pw.pw_dir);
    return std::nullopt;
}

std::optional<fs::path> configFolder() { return xdgOrHome("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> dataFolder() { return xdgOrHome("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> stateFolder() { return xdgOrHome("XDG_STATE_HOME", ".local/state"); }

std::optional<fs::path> runtimeFolder() {
    // A runtime folder that does not exist (a session without one set up) is passed over:
    // the lock and the command socket could not be made there, and a running client could
    // then not be told to stop.
    std::error_code ec;
    if (auto p = absoluteEnv("XDG_RUNTIME_DIR"); p && fs::is_directory(*p, ec)) return *p;
    // Never fixed names in a shared temporary folder, which another user could take first:
    // this user's own folder inside it.
    auto base = absoluteEnv("TMPDIR");
    if (!base || !fs::is_directory(*base, ec)) base = "/tmp";
    return privateFolderIn(*base);
}

std::optional<fs::path> privateTempFolder() { return privateFolderIn(absoluteEnv("TMPDIR").value_or("/tmp")); }

fs::path executableFolder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path(ec);
    return exe.parent_path();
}

bool isInstalledProgramFolder(const fs::path& exeDir) {
    std::error_code ec;
    return exeDir.filename() == "bin" &&
           fs::is_regular_file(exeDir.parent_path() / "share" / "systemd" / "user" / "skyfold.service", ec);
}

fs::path applicationFolderFor(const fs::path& exeDir, bool create) {
    if (::access(exeDir.c_str(), W_OK) == 0 && !isInstalledProgramFolder(exeDir)) return exeDir;
    if (auto state = stateFolder()) {
        fs::path dir = *state / "brivon";
        if (!create) return dir;
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (!ec) return dir;
    }
    return exeDir;
}

fs::path applicationFolder() { return applicationFolderFor(executableFolder(), true); }

}  // namespace skyfold
