/*
 * Appends to out the regular files in dir whose names have the form stem_*.log. It goes down into
 * folders with such names, at most eight levels deep. Results come in readdir order, and out is
 * never cleared.
 */
#include <dirent.h>
#include <sys/stat.h>

#include "log/log_impl.h"

namespace skyfold::log_detail {

void listRotatedCopies(const std::string& dir, const std::string& stem, std::vector<std::string>& out, int depth) {
    if (depth > 8) return;  // a deeper chain of matching folders is not a log's doing
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    const std::string prefix = stem + "_";
    constexpr std::string_view suffix = ".log";
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (name.size() < prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
            name.substr(name.size() - suffix.size()) != suffix)
            continue;
        std::string path = dir + "/" + std::string(name);
        normalize_path(path);
        struct stat st {};
        // lstat does not follow symbolic links, so a link is neither listed nor entered.
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) listRotatedCopies(path, stem, out, depth + 1);
        else if (S_ISREG(st.st_mode)) out.push_back(std::move(path));
    }
    ::closedir(d);
}

}  // namespace skyfold::log_detail
