/*
 * Moves a file-system entry into a trash folder laid out as files/ and info/. The info record is
 * created exclusively first to reserve a name, and only then is the item renamed into files/ under
 * that name, or copied and removed when it sits on another file system. The path-based overload
 * resolves the item to an absolute, normalised path and wraps rename and copy in a move callback.
 * The name-based overload checks the base name, creates the folders, builds the record once and
 * tries numbered names until one is free in both info/ and files/. On failure error is set,
 * nullopt is returned and the record is deleted unless something already sits at the target.
 */
#include "core/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/known_folders.h"

namespace skyfold {
namespace {

// Wraps the current errno in generic_category, so it must be called right after the failing call,
// before anything else can overwrite errno.
std::error_code lastError() { return {errno, std::generic_category()}; }

// Local time as YYYY-MM-DDThh:mm:ss with no zone; the 32-byte buffer holds the 19 characters and
// the terminator.
std::string deletionDate() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// Creates info/<name>.trashinfo exclusively; false with EEXIST when the name is taken.
bool reserveName(const std::filesystem::path& infoFile, const std::string& content, std::error_code& error) {
    // O_EXCL makes creation fail with EEXIST whenever any entry already has this name, so two
    // callers can never hold the same name; O_NOFOLLOW refuses a link as the final component.
    int fd = ::open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = lastError();
        return false;
    }
    const char* data = content.data();
    std::size_t left = content.size();
    bool ok = true;
    // write may accept fewer bytes than asked, so the loop advances by what was written and
    // retries a call interrupted by a signal.
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    // The record is flushed to disk before success is reported; a failed write or flush deletes
    // the half-written file below, which frees the name again.
    if (ok && ::fsync(fd) != 0) ok = false;
    // errno is captured here, before close and unlink can change it.
    if (!ok) error = lastError();
    ::close(fd);
    if (!ok) ::unlink(infoFile.c_str());
    return ok;
}

// Creates one level with owner-only mode. An existing entry is accepted only when lstat shows that
// it is itself a directory, so a link to a directory is rejected as not_a_directory.
bool ensureFolder(const std::filesystem::path& folder, std::error_code& error) {
    if (::mkdir(folder.c_str(), 0700) == 0) return true;
    if (errno != EEXIST) {
        error = lastError();
        return false;
    }
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = std::make_error_code(std::errc::not_a_directory);
        return false;
    }
    return true;
}

// Copies `from` to `to` without following links, then removes `from`.
bool copyThenRemove(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error) {
    // copy_symlinks copies links as links rather than their targets, and recursive copies whole
    // folders.
    std::filesystem::copy(from, to,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
                          error);
    // A failed copy removes whatever part of it reached the target, leaving the original as the
    // only copy.
    if (error) {
        std::error_code ignored;
        std::filesystem::remove_all(to, ignored);
        return false;
    }
    // The original is removed only after the whole copy succeeded; if this removal fails, the copy
    // stays at `to` and false is returned.
    std::filesystem::remove_all(from, error);
    return !error;
}

}  // namespace

// Each byte is encoded on its own, with upper-case hex from the high and low nibble; for example
// "a b/ü" becomes "a%20b/%C3%BC", because ü is the two UTF-8 bytes C3 BC.
std::string trashInfoEncode(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Returns nullopt whenever dataFolder() has no value.
std::optional<std::filesystem::path> userTrashFolder() {
    auto data = dataFolder();
    if (!data) return std::nullopt;
    return *data / "Trash";
}

std::optional<std::filesystem::path> moveToTrash(const std::filesystem::path& item, std::error_code& error) {
    auto trash = userTrashFolder();
    if (!trash) {
        // Without a known trash folder the move fails with no_such_file_or_directory and nothing
        // is touched.
        error = std::make_error_code(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    return moveToTrash(item, *trash, error);
}

std::optional<std::filesystem::path> moveToTrash(const std::filesystem::path& item,
                                                 const std::filesystem::path& trashFolder,
                                                 std::error_code& error,
                                                 const std::filesystem::path& recordedAs) {
    error.clear();
    // absolute() prefixes the current directory, and lexically_normal removes . and .. without
    // resolving links, so a link named by the path is what gets trashed.
    const std::filesystem::path original = std::filesystem::absolute(item, error).lexically_normal();
    if (error) return std::nullopt;
    struct stat st{};
    // lstat checks that the item exists without following a final link; a missing item fails here,
    // before any folder or record is created.
    if (::lstat(original.c_str(), &st) != 0) {
        error = lastError();
        return std::nullopt;
    }
    // rename is tried first, and only EXDEV (another file system) falls back to copy and remove.
    // The lambda returns 0 or an errno, using EIO when the copy failed without a code, which is
    // the contract the name-based overload expects from move.
    const auto move = [&original](const std::filesystem::path& target) {
        if (::rename(original.c_str(), target.c_str()) == 0) return 0;
        if (errno != EXDEV) return errno;
        std::error_code copyError;
        if (!copyThenRemove(original, target, copyError)) return copyError.value() != 0 ? copyError.value() : EIO;
        return 0;
    };
    // The record names recordedAs when it is given, and otherwise the normalised absolute path.
    return moveToTrash(original.filename().string(), move, trashFolder, error,
                       recordedAs.empty() ? original : recordedAs);
}

std::optional<std::filesystem::path> moveToTrash(const std::string& base,
                                                 const std::function<int(const std::filesystem::path&)>& move,
                                                 const std::filesystem::path& trashFolder, std::error_code& error,
                                                 const std::filesystem::path& recordedAs) {
    error.clear();
    // The base becomes a single entry in files/ and info/, so an empty name, ".", ".." and any
    // name containing a slash are refused.
    if (base.empty() || base == "." || base == ".." || base.find('/') != std::string::npos) {
        error = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    const std::filesystem::path files = trashFolder / "files";
    const std::filesystem::path info = trashFolder / "info";
    // Missing parents are created best-effort and their errors are ignored; the ensureFolder calls
    // below report any real failure.
    if (trashFolder.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(trashFolder.parent_path(), ec);
    }
    if (!ensureFolder(trashFolder, error) || !ensureFolder(files, error) || !ensureFolder(info, error))
        return std::nullopt;

    // The record content, including the deletion date, is built once and reused for every attempt.
    const std::filesystem::path recorded = recordedAs.lexically_normal();
    const std::string content = "[Trash Info]\nPath=" + trashInfoEncode(recorded.string()) +
                                "\nDeletionDate=" + deletionDate() + "\n";
    // Attempt 1 uses the base unchanged and attempts 2 to 9999 add a counter; after that the move
    // fails with file_exists.
    for (unsigned attempt = 1; attempt < 10000; ++attempt) {
        std::string name = base;
        if (attempt > 1) {
            // "name 2.ext": the suffix goes before the extension so the type stays visible.
            const std::string ext = std::filesystem::path(base).extension().string();
            // For example, "report.tar.gz" has the extension ".gz", so attempt 3 gives "report.tar
            // 3.gz". A name without a dot, or one like ".bashrc" whose extension is empty, gets
            // the counter at the end ("".bashrc 2"").
            const std::string stem = base.substr(0, base.size() - ext.size());
            name = stem + " " + std::to_string(attempt) + ext;
        }
        const std::filesystem::path infoFile = info / (name + ".trashinfo");
        const std::filesystem::path target = files / name;
        std::error_code reserveError;
        // A record that already exists means the name is taken, so the next number is tried; any
        // other error ends the move.
        if (!reserveName(infoFile, content, reserveError)) {
            if (reserveError == std::errc::file_exists) continue;
            error = reserveError;
            return std::nullopt;
        }
        struct stat existing{};
        // The reservation is released and the next name tried, so an entry already in files/ is
        // never overwritten, even a dangling link.
        if (::lstat(target.c_str(), &existing) == 0) {  // a stray entry without info: keep it
            ::unlink(infoFile.c_str());
            continue;
        }
        // move receives a target where lstat has just found nothing.
        if (const int err = move(target)) {
            error = std::error_code(err, std::generic_category());
            // A copy whose original could not be removed stays in the trash with its info.
            std::error_code exists;
            // symlink_status makes a link copied to the target count as present; an error from the
            // check counts as absent, so the record is removed.
            if (!std::filesystem::exists(std::filesystem::symlink_status(target, exists))) ::unlink(infoFile.c_str());
            return std::nullopt;
        }
        return target;
    }
    error = std::make_error_code(std::errc::file_exists);
    return std::nullopt;
}

}  // namespace skyfold
