// The own-access operations of SyncServices where no mount is between this process and the
// items: the paths themselves.
#include "sync/sync_services.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/trash.h"
#include "sync/top_level_folder.h"

namespace skyfold {

// lstat, so a final symlink is described itself rather than its target.
int SyncServices::itemStatus(const std::wstring& path, struct stat* st) {
    return ::lstat(widePath(path).c_str(), st) == 0 ? 0 : errno;
}

int SyncServices::itemNames(const std::wstring& folder, std::vector<std::string>* names) {
    DIR* dir = ::opendir(widePath(folder).c_str());
    if (dir == nullptr) return errno;
    // Cleared only after the open succeeds, so a failed open leaves `names` as it was.
    names->clear();
    // readdir returns null both at the end and on error; resetting errno before each call is the
    // only way to tell the two apart.
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names->emplace_back(e->d_name);
        errno = 0;
    }
    // Read before closedir, which may change errno.
    const int err = errno;
    ::closedir(dir);
    return err;
}

UniqueFd SyncServices::openItem(const std::wstring& path, int* error) {
    // With O_NOFOLLOW, a final symlink fails to open (ELOOP) instead of opening what it points to.
    UniqueFd fd(::open(widePath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    *error = fd.valid() ? 0 : errno;
    return fd;
}

int SyncServices::moveItem(const std::wstring& from, const std::wstring& to) {
    // RENAME_NOREPLACE makes the call fail with EEXIST when something is already at `to`, instead
    // of replacing it.
    return ::renameat2(AT_FDCWD, widePath(from).c_str(), AT_FDCWD, widePath(to).c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

std::optional<std::filesystem::path> SyncServices::trashItem(const std::wstring& path,
                                                             const std::filesystem::path& trashFolder,
                                                             std::error_code& error) {
    return moveToTrash(widePath(path), trashFolder, error);
}

std::filesystem::path SyncServices::itemLocation(const std::wstring& path) {
    return skyfold::itemLocation(widePath(path));
}

}  // namespace skyfold
