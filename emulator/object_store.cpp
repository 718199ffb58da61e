/*
 * Checks object names and keeps each object as a file in one folder. create() refuses a bad name
 * and exclusively opens a fresh hidden ".incoming-" file with mode 0600. It hands that file to an
 * ObjectWriter, which the caller fills with write() and then renames onto the final path with
 * commit() or commitAs(). The writer's destructor closes the file and deletes it unless that
 * rename succeeded. find() and size() accept only valid names that name a regular file, and
 * removeAbandonedUploads() deletes old ".incoming-" files.
 */
#include "emulator/object_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "emulator/digest.h"

namespace skyfold::emulator {
bool isValidUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else
            return false;
        // The lead byte announces how many continuation bytes follow, so the lead index plus extra
        // must stay inside the text: for "\xC3" alone, i=0 and extra=1 reach size 1 and the text
        // is refused.
        if (i + extra >= s.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static constexpr std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms, values past U+10FFFF and surrogates: C0 80 decodes to 0, below
        // the two-byte minimum 0x80, and F4 90 80 80 decodes to 0x110000.
        if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

std::string objectNameProblem(std::string_view name) {
    if (name.empty()) return "the object name is empty";
    if (name.size() > 255) return "the object name is longer than 255 bytes";
    // A leading dot is refused, so no object name can match a ".incoming-" temporary file or be
    // removed by removeAbandonedUploads.
    if (name.front() == '.') return "the object name starts with \".\"";
    if (name.find("..") != std::string_view::npos) return "the object name contains \"..\"";
    for (unsigned char c : name) {
        if (c == '/' || c == '\\') return "the object name contains a path separator";
        if (c < 0x20 || c == 0x7F) return "the object name contains a control character";
    }
    if (!isValidUtf8(name)) return "the object name is not valid UTF-8";
    return {};
}

ObjectWriter::ObjectWriter(std::filesystem::path tempPath, std::filesystem::path finalPath, int fd)
    : tempPath_(std::move(tempPath)), finalPath_(std::move(finalPath)), fd_(fd) {}

ObjectWriter::~ObjectWriter() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(tempPath_.c_str());
}

bool ObjectWriter::write(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        written_ += n;
    }
    return true;
}

bool ObjectWriter::commit() {
    if (fd_ < 0) return false;
    // Closing first lets a write error that close() reports stop the commit. fd_ is cleared either
    // way, so the destructor does not close it again and a second commit() returns false.
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return false;
    // Both paths lie in the store folder, so rename replaces any existing object in one step. On
    // failure committed_ stays false and the destructor deletes the temporary file.
    if (::rename(tempPath_.c_str(), finalPath_.c_str()) != 0) return false;
    committed_ = true;
    return true;
}

bool ObjectWriter::commitAs(const std::filesystem::path& finalPath) {
    finalPath_ = finalPath;
    return commit();
}

ObjectStore::ObjectStore(std::filesystem::path folder) : folder_(std::move(folder)) {
    // create_directories returns true only when it made the folder, so an existing folder keeps
    // its permissions.
    if (std::filesystem::create_directories(folder_)) {
        std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
    }
}

int ObjectStore::removeAbandonedUploads(std::chrono::seconds age) const {
    int removed = 0;
    std::error_code ec;
    const auto cutoff = std::filesystem::file_time_type::clock::now() - age;
    for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
        const std::string name = entry.path().filename().string();
        // Only regular files with the temporary prefix are removed; a directory_iterator that
        // failed to open leaves the loop empty, and the method returns 0.
        if (name.rfind(".incoming-", 0) != 0 || !entry.is_regular_file(ec)) continue;
        const auto changed = entry.last_write_time(ec);
        if (!ec && changed < cutoff && std::filesystem::remove(entry.path(), ec)) ++removed;
    }
    return removed;
}

std::optional<std::filesystem::path> ObjectStore::find(std::string_view name) const {
    if (!objectNameProblem(name).empty()) return std::nullopt;
    auto path = folder_ / std::string(name);
    struct stat st {};
    // lstat keeps a link or directory that carries an object's name from being reported as an
    // object.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return path;
}

std::optional<std::int64_t> ObjectStore::size(std::string_view name) const {
    auto path = find(name);
    if (!path) return std::nullopt;
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

std::unique_ptr<ObjectWriter> ObjectStore::create(std::string_view name) const {
    if (!objectNameProblem(name).empty()) return nullptr;
    auto temp = folder_ / (".incoming-" + randomHex(8));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    return std::make_unique<ObjectWriter>(std::move(temp), folder_ / std::string(name), fd);
}

}  // namespace skyfold::emulator
