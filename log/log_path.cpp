/*
 * Cleans path text into a "/"-separated form, joins a folder with a file name, finds the
 * executable's folder through /proc/self/exe, and creates a folder chain one prefix at a time.
 * join_path and module_dir both normalise before they append or cut, and failures come back as
 * false, an empty string or an errno value.
 */
#include "log/log_path.h"

#include <cerrno>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace skyfold {
namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Builds the result in a new string, where each run of separators gives one "/" at its first
// separator, so "a//b" plus a backslash and "c" becomes "a/b/c"; the two leading backslashes of a
// network path are copied first and never collapse.
std::size_t normalize_path(std::string& path) {
    std::size_t start = 0;
    if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') start = 2;
    std::string out = path.substr(0, start);
    out.reserve(path.size());
    bool lastWasSeparator = false;
    for (std::size_t i = start; i < path.size(); ++i) {
        if (isSeparator(path[i])) {
            if (!lastWasSeparator) out.push_back('/');
            lastWasSeparator = true;
        } else {
            out.push_back(path[i]);
            lastWasSeparator = false;
        }
    }
    path = std::move(out);
    return path.size();
}

bool join_path(std::string& dir, std::string_view name) {
    // Checked before either string is touched, so a refused join leaves dir exactly as given.
    if (dir.size() + name.size() > kLogPathMax) return false;
    std::string n(name);
    normalize_path(dir);
    normalize_path(n);
    if (dir.empty()) {
        dir = std::move(n);
        return true;
    }
    std::string_view tail(n);
    if (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
    if (dir.back() != '/') dir.push_back('/');
    dir.append(tail);
    return true;
}

std::string executable_path() {
    std::vector<char> buf(kLogPathMax + 1);
    // readlink adds no terminator and returns the byte count, so the string is built from that
    // count.
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::string module_dir(std::intptr_t /*module*/) {
    std::string path = executable_path();
    normalize_path(path);
    // Cutting after the last "/" keeps it, so "/opt/app/bin" gives "/opt/app/"; no "/" gives an
    // empty result.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    path.resize(slash + 1);
    return path;
}

int make_dirs(std::string_view pathView) {
    if (pathView.empty()) return -1;
    if (pathView.size() > kLogPathMax) return ENAMETOOLONG;
    const std::string path(pathView);
    if (isDirectory(path)) return 0;

    std::size_t i = 0;
    if (path.size() >= 3) {
        if (path[0] == '\\' && path[1] == '\\') i = 2;
        else if (path[1] == ':') i = 3;
    }
    // A leading "/" is the root itself, not a prefix to create.
    if (i == 0 && isSeparator(path[0])) i = 1;

    std::vector<std::string> prefixes;
    for (; i <= path.size(); ++i) {
        if (i == path.size() || isSeparator(path[i])) {
            // A separator ends a prefix unless another separator comes right before it; for
            // "/a//b", with i starting at 1, the prefixes are "/a" and "/a//b".
            if (i > 0 && !isSeparator(path[i - 1])) prefixes.push_back(path.substr(0, i));
        }
    }
    for (const std::string& prefix : prefixes) {
        if (isDirectory(prefix)) continue;
        // EEXIST is let through, so a folder made by another process in between is not a failure;
        // the next check makes sure it is a folder and not a file.
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return errno;
        if (!isDirectory(prefix)) return ENOTDIR;
    }
    return 0;
}

bool is_relative_log_path(std::string_view path) {
    if (!path.empty() && path.front() == '/') return false;
    if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') return false;
    // A colon anywhere, such as after a drive letter, makes the path count as not relative.
    return path.find(':') == std::string_view::npos;
}

}  // namespace skyfold
