/*
 * Replaces a file so that readers see either the old or the complete new content. Data goes to a
 * temporary file in the target's folder, which is then given its mode, synced, closed, renamed
 * over the target, and finally the folder is synced. On any failure the temporary file is removed
 * and the failing errno is kept.
 */
#include "platform/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/unique_fd.h"

namespace skyfold {
namespace {

// Opens the temporary file for `target`; its name goes to `temp`.
UniqueFd openTemporary(const std::filesystem::path& target, DurableTemp kind, std::string& temp) {
    // Beside uses the fixed name "<target>.tmp": O_TRUNC overwrites a leftover and O_NOFOLLOW
    // refuses a symlink at that name; otherwise mkostemp makes a unique hidden name. Both lie in
    // the target's folder, so the rename stays within one filesystem.
    if (kind == DurableTemp::Beside) {
        temp = target.native() + ".tmp";
        return UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    }
    temp = (target.parent_path() / ("." + target.filename().native() + ".XXXXXX")).native();
    return UniqueFd(::mkostemp(temp.data(), O_CLOEXEC));
}

// Saves errno around the unlink so the caller sees the original failure, not the unlink's.
bool failRemoving(const std::string& temp) {
    const int err = errno;
    ::unlink(temp.c_str());
    errno = err;
    return false;
}

}  // namespace

bool writeFileDurably(const std::filesystem::path& target, const std::function<bool(int fd)>& fill,
                      const DurableFileOptions& options) {
    // A path such as "dir/" has an empty filename and is refused with EISDIR.
    if (target.filename().empty()) {
        errno = EISDIR;
        return false;
    }
    std::string temp;
    UniqueFd fd = openTemporary(target, options.temp, temp);
    if (!fd.valid()) return false;
    // Cleared so a fill that fails without setting errno is reported as EIO.
    errno = 0;
    if (!fill(fd.get())) {
        if (errno == 0) errno = EIO;
        return failRemoving(temp);
    }
    if (::fchmod(fd.get(), options.mode) != 0 || ::fsync(fd.get()) != 0) return failRemoving(temp);
    // A write error may show up only when the file is closed.
    if (::close(fd.release()) != 0) return failRemoving(temp);
    if (::rename(temp.c_str(), target.c_str()) != 0) return failRemoving(temp);
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failed folder sync is ignored; the rename has already taken effect.
    if (dir.valid()) ::fsync(dir.get());
    return true;
}

bool writeFileDurably(const std::filesystem::path& target, std::string_view bytes,
                      const DurableFileOptions& options) {
    return writeFileDurably(target, [bytes](int fd) { return writeAll(fd, bytes.data(), bytes.size()); },
                                 options);
}

bool writeFileDurably(const std::filesystem::path& target, const std::vector<unsigned char>& bytes,
                      const DurableFileOptions& options) {
    return writeFileDurably(
        target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), options);
}

}  // namespace skyfold
