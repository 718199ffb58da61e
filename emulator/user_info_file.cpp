/*
 * Turns the credentials, base URL and context path into seven "key=value" lines and stores them by
 * writing a new temporary file in the target's folder, syncing and closing it, then renaming it
 * over the target. Every value is checked before anything touches the disk. On any failure the
 * temporary file is removed and std::runtime_error is thrown.
 */
#include "emulator/user_info_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "emulator/digest.h"

namespace skyfold::emulator {
namespace {

// A CR or LF would end the line early and let the rest of the value be read as another key. Each
// value is checked while the text is built, before the folder or any file is created.
void checkValue(const char* key, const std::string& value) {
    if (value.find_first_of("\r\n") != std::string::npos) {
        throw std::runtime_error(std::string("the value of ") + key + " may not contain a line break");
    }
}

}  // namespace

void writeUserInfoFile(const std::filesystem::path& path, const UserCredentials& c, const std::string& baseUrl,
                       const std::string& ctxPath) {
    // The order of this table is the order of the lines in the file. The values are held by
    // pointer rather than copied.
    const std::pair<const char*, const std::string*> lines[] = {{"userId=", &c.userId},
                                                                {"refresh_token=", &c.refreshToken},
                                                                {"token=", &c.accessToken},
                                                                {"userToken=", &c.userToken},
                                                                {"sn=", &c.sn},
                                                                {"base_url=", &baseUrl},
                                                                {"ctx_path=", &ctxPath}};
    std::string text;
    for (const auto& [key, value] : lines) {
        checkValue(key, *value);
        text.append(key).append(*value).append("\n");
    }
    // A bare file name has an empty parent, so the current directory is used.
    const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec)) {
        // Only a folder created here is restricted to owner_all. An existing folder keeps its
        // mode, and a failure to set the mode is not checked.
        std::filesystem::create_directories(folder, ec);
        if (ec) throw std::runtime_error("cannot create " + folder.string() + ": " + ec.message());
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    }
    // The temporary file sits in the target's own folder so that rename replaces the target in one
    // step. The leading dot and random suffix keep it apart from the target name.
    const auto temp = folder / ("." + path.filename().string() + "." + randomHex(6));
    // O_EXCL fails instead of reusing an existing file, and O_NOFOLLOW refuses a symlink at that
    // name.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + temp.string() + ": " + std::strerror(errno));
    std::size_t done = 0;
    bool ok = true;
    // write may store fewer bytes than asked, so the loop resumes at `done`. EINTR retries, while
    // 0 or any other error stops the loop.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    // close runs even after a failed write or fsync, so the descriptor is never leaked.
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        // errno is captured before unlink can overwrite it.
        const std::string reason = std::strerror(errno);
        ::unlink(temp.c_str());
        throw std::runtime_error("cannot write " + path.string() + ": " + reason);
    }
}

}  // namespace skyfold::emulator
