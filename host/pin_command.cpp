/*
 * Runs pin and unpin by writing a pin extended attribute on items inside the drive, then polling
 * the state attribute until the download finishes, the space is freed or a wait runs out. One
 * PinRun resolves each path against the sync root and rejects paths outside it. For a folder, it
 * sets the folder's own pin and then handles every entry below it. Results go to stdout and
 * failures to stderr. Every path is tried, and the exit code is 0, 1 when any failed, or 2 when no
 * path was given.
 */
#include "host/pin_command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "host/progress_text.h"
#include "host/sync_folders.h"
#include "platform/known_folders.h"

namespace skyfold {
namespace {

namespace fs = std::filesystem;

constexpr const char* PinAttribute = "user.cloud.pin";
constexpr const char* StateAttribute = "user.cloud.state";
constexpr const char* ProgressAttribute = "user.cloud.progress";

std::optional<std::string> attribute(const fs::path& path, const char* name) {
    char value[256];
    // lgetxattr reads a symlink's own attribute, not its target's. A value longer than 256 bytes
    // makes the call fail, which reads here as no attribute.
    const ssize_t n = ::lgetxattr(path.c_str(), name, value, sizeof value);
    if (n < 0) return std::nullopt;
    return std::string(value, static_cast<std::size_t>(n));
}

bool contains(const std::string& text, const char* word) {
    // Words of the state text are separated by single spaces.
    const std::string padded = " " + text + " ";
    return padded.find(std::string(" ") + word + " ") != std::string::npos;
}

// Why the space of an item in `state` cannot be freed, or "" when it can.
std::string whyNotFreeable(const std::string& state) {
    // Only placeholders can be freed, and a placeholder marked not-in-sync still holds local
    // changes.
    if (!contains(state, "placeholder")) return "not in sync: it has not been uploaded yet, so its space cannot be freed";
    if (contains(state, "not-in-sync"))
        return "not in sync: it has changes that are not uploaded yet, so its space cannot be freed";
    return "";
}

class PinRun {
public:
    PinRun(bool pin, const PinWaits& waits) : pin_(pin), waits_(waits), tty_(::isatty(STDOUT_FILENO) == 1) {
        if (const auto home = homeFolder()) drive_ = fs::path(syncRootFor(*home)).lexically_normal();
    }

    bool item(const std::string& arg) {
        std::error_code ec;
        fs::path path = fs::absolute(fs::path(arg), ec).lexically_normal();
        // weakly_canonical resolves symlinks and "..", so a path is judged by where it really
        // leads. On error the absolute, normalized path is kept.
        if (const fs::path resolved = fs::weakly_canonical(path, ec); !ec) path = resolved;
        if (!path.empty() && !path.has_filename()) path = path.parent_path();  // "folder/" names the folder
        const fs::path relative = path.lexically_relative(drive_);
        // A relative path starting with ".." lies outside the drive, and an empty one means no
        // relation could be formed.
        if (drive_.empty() || relative.empty() || *relative.begin() == "..")
            return fail(arg, "not in the drive (" + drive_.string() + ")");
        if (relative == ".") return fail(arg, "this is the drive itself: choose files or folders inside it");
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return fail(arg, std::strerror(errno));
        // A missing state attribute is taken to mean the drive is not mounted at that path.
        if (!attribute(path, StateAttribute))
            return fail(arg, "the drive is not connected: start skyfold first (see `skyfold --help`)");
        if (!S_ISDIR(st.st_mode)) return one(arg, path);

        // The folder's own pin is set first. Each entry's call comes before "&& ok", so one
        // failure never skips the rest, and ok stays false once any fails.
        bool ok = setPin(arg, path);
        for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->is_symlink()) continue;
            const std::string shown = (fs::path(arg) / it->path().lexically_relative(path)).string();
            ok = (it->is_directory() ? setPin(shown, it->path()) : one(shown, it->path())) && ok;
        }
        // A listing error ends the walk and fails the whole folder, even if earlier entries were
        // handled.
        if (ec) return fail(arg, "cannot list the folder: " + ec.message());
        if (ok) report(arg, pin_ ? "pinned, with everything in it" : "space freed, for everything in it");
        return ok;
    }

private:
    bool fail(const std::string& shown, const std::string& why) {
        std::fprintf(stderr, "%s: %s\n", shown.c_str(), why.c_str());
        return false;
    }
    void report(const std::string& shown, const std::string& what) {
        std::fprintf(stdout, "%s: %s\n", shown.c_str(), what.c_str());
        std::fflush(stdout);
    }

    bool setPin(const std::string& shown, const fs::path& path) {
        const std::string value = pin_ ? "pinned" : "unpinned";
        if (::lsetxattr(path.c_str(), PinAttribute, value.data(), value.size(), 0) == 0) return true;
        const int err = errno;
        // EPERM on unpin is read as a refusal to free the space, and the state attribute picks the
        // reason shown. A state that looks freeable falls back to the generic error.
        if (err == EPERM && !pin_) {
            const std::string why = whyNotFreeable(attribute(path, StateAttribute).value_or(""));
            if (!why.empty()) return fail(shown, why);
        }
        return fail(shown, std::string("cannot set its pin state: ") + std::strerror(err));
    }

    // A file (or anything that is not a folder).
    bool one(const std::string& shown, const fs::path& path) {
        const std::string state = attribute(path, StateAttribute).value_or("");
        if (!pin_) {
            const std::string why = whyNotFreeable(state);
            if (!why.empty()) return fail(shown, why);
        }
        if (!setPin(shown, path)) return false;
        return pin_ ? waitDownloaded(shown, path) : waitFreed(shown, path);
    }

    bool waitDownloaded(const std::string& shown, const fs::path& path) {
        std::string lastProgress;
        auto lastMove = std::chrono::steady_clock::now();
        bool barShown = false;
        for (;;) {
            const std::string state = attribute(path, StateAttribute).value_or("");
            if (!contains(state, "placeholder") || contains(state, "hydrated")) break;
            const std::string progress = attribute(path, ProgressAttribute).value_or("");
            if (progress != lastProgress) {
                lastProgress = progress;
                lastMove = std::chrono::steady_clock::now();
                unsigned long long done = 0, total = 0;
                // The bar is drawn only on a terminal and only when progress parses as done/total,
                // such as "1048576/4194304". The \r redraws it on the same line.
                if (tty_ && std::sscanf(progress.c_str(), "%llu/%llu", &done, &total) == 2) {
                    std::fprintf(stdout, "\r%s %s  %s / %s", shown.c_str(), progressBar(done, total).c_str(),
                                 byteCount(done).c_str(), byteCount(total).c_str());
                    std::fflush(stdout);
                    barShown = true;
                }
            }
            // The stall timer restarts on each progress change, so a slow but moving download is
            // never cut off. Only waits_.stalled without any change fails.
            if (std::chrono::steady_clock::now() - lastMove > waits_.stalled) {
                if (barShown) std::fputs("\n", stdout);
                return fail(shown, "pinned, but the download did not finish (see `skyfold status`)");
            }
            std::this_thread::sleep_for(waits_.poll);
        }
        if (barShown) std::fputs("\n", stdout);
        struct stat st {};
        const std::uint64_t size = ::lstat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        report(shown, "pinned, kept on this device (" + byteCount(size) + ")");
        return true;
    }

    bool waitFreed(const std::string& shown, const fs::path& path) {
        const auto until = std::chrono::steady_clock::now() + waits_.freeing;
        for (;;) {
            const std::string state = attribute(path, StateAttribute).value_or("");
            if (contains(state, "dehydrated")) {
                report(shown, "space freed (it stays in the cloud and downloads again when opened)");
                return true;
            }
            // Running out of waits_.freeing still counts as success, because the item is already
            // set to unpinned.
            if (std::chrono::steady_clock::now() >= until) {
                report(shown, "unpinned; its space is freed as soon as no program uses it");
                return true;
            }
            std::this_thread::sleep_for(waits_.poll);
        }
    }

    const bool pin_;
    const PinWaits waits_;
    const bool tty_;
    fs::path drive_;
};

}  // namespace

int runPinCommand(bool pin, const std::vector<std::string>& paths, const PinWaits& waits) {
    if (paths.empty()) {
        std::fprintf(stderr, "%s: no path given (see `skyfold --help`)\n", pin ? "pin" : "unpin");
        return 2;
    }
    PinRun run(pin, waits);
    bool ok = true;
    // run.item comes before && so every path is processed even after a failure.
    for (const std::string& arg : paths) ok = run.item(arg) && ok;
    return ok ? 0 : 1;
}

}  // namespace skyfold
