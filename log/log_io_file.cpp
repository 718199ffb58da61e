#include "log/log_io_file.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/durable_file.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace skyfold {

Log_IO_FILE::~Log_IO_FILE() { close(); }

int Log_IO_FILE::open(const char* path, Log_Mutex* lock, int mode, std::intptr_t /*extra*/) {
    close();
    if (!path || !*path) return ENOENT;
    if (mode < 0 || mode > 3) mode = 0;
    int flags = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC;
    if (mode >= 2) flags |= O_TRUNC;
    // The log holds the user's ids and paths: readable by its owner only, also when an
    // earlier version left it readable by others.
    UniqueFd fd(::open(path, flags, 0600));
    if (fd.get() < 0) return errno;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) ::fchmod(fd.get(), st.st_mode & 0700);

    if (mode == 0 && st.st_size > 0) {
        char last = 0;
        if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') writeAll(fd.get(), "\n", 1);
    }
    std::FILE* stream = ::fdopen(fd.get(), "a+");
    if (!stream) return errno;
    fd.release();
    // A buffer of known size (given a null buffer, the C library picks its own size).
    if (!buffer_) buffer_ = std::make_unique<char[]>(kStreamBuffer);
    std::setvbuf(stream, buffer_.get(), _IOFBF, kStreamBuffer);
    stream_ = stream;
    binary_ = (mode == 1 || mode == 3);
    lock_ = lock;
    path_ = path;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    if (Log_SharedSize* shared = lock_ ? lock_->shared_size() : nullptr) *shared = {dev_, ino_, measuredSize()};
    return 0;
}

int Log_IO_FILE::close() {
    if (stream_) std::fclose(stream_);
    stream_ = nullptr;
    return 0;
}

Log_SharedSize* Log_IO_FILE::trackedSize() const {
    Log_SharedSize* shared = lock_ ? lock_->shared_size() : nullptr;
    return shared && shared->dev == dev_ && shared->ino == ino_ ? shared : nullptr;
}

std::uint64_t Log_IO_FILE::measuredSize() const {
    struct stat st {};
    if (!stream_ || ::fstat(::fileno(stream_), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size) + __fpending(stream_);
}

std::size_t Log_IO_FILE::write(const void* bytes, std::size_t count) {
    if (!stream_ || count == 0) return 0;
    // What is written here reaches the file whole, in one write, even when it stays in the
    // buffer past the lock: the stream never splits it between two writes, so a line of
    // another process cannot land in its middle.
    if (__fpending(stream_) + count > kStreamBuffer) std::fflush(stream_);
    std::size_t written;
    if (count >= kStreamBuffer) {
        written = writeAll(::fileno(stream_), static_cast<const char*>(bytes), count) ? count : 0;
    } else {
        written = std::fwrite(bytes, 1, count, stream_);
    }
    if (Log_SharedSize* shared = trackedSize()) shared->size += written;
    return written;
}

std::size_t Log_IO_FILE::write_w(std::wstring_view text) {
    if (!stream_) return 0;
    const std::string bytes = binary_ ? encodeUtf16le(text) : wideToUtf8(text);
    return write(bytes.data(), bytes.size());
}

std::size_t Log_IO_FILE::write_s(std::string_view text) { return write(text.data(), text.size()); }

int Log_IO_FILE::truncate() {
    if (!stream_) return -1;
    std::fflush(stream_);
    if (::ftruncate(::fileno(stream_), 0) != 0) return errno;
    if (Log_SharedSize* shared = trackedSize()) shared->size = 0;
    return 0;
}

int Log_IO_FILE::flush() {
    if (!stream_) return 0;
    return std::fflush(stream_) == 0 ? 0 : errno;
}

std::uint64_t Log_IO_FILE::measured_size() {
    if (!stream_) return 0;
    const std::uint64_t measured = measuredSize();
    if (Log_SharedSize* shared = lock_ ? lock_->shared_size() : nullptr) *shared = {dev_, ino_, measured};
    return measured;
}

std::uint64_t Log_IO_FILE::size() {
    if (!stream_) return 0;
    if (Log_SharedSize* shared = trackedSize(); shared && ++sizeCalls_ % 1024 != 0) return shared->size;
    // No shared count for this file yet (another file used the lock last), or time to check
    // the count against the file (someone may have cut or appended to it by other means).
    return measured_size();
}

int Log_IO_FILE::backup_to(const char* newName) {
    if (!stream_) return EBADF;
    if (std::fflush(stream_) != 0) return errno;
    if (!newName || path_ == newName) return truncate();

    // The copy replaces the backup as a whole, so a failed copy or a crash never leaves a
    // half-written backup under the final name; it keeps the log's mode.
    const int in = ::fileno(stream_);
    struct stat st {};
    const mode_t mode = ::fstat(in, &st) == 0 ? (st.st_mode & 0777) : 0600;
    std::vector<char> buf(1 << 16);
    const auto copy = [in, &buf](int out) {
        for (off_t offset = 0;;) {
            const ssize_t n = ::pread(in, buf.data(), buf.size(), offset);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) return true;
            if (!writeAll(out, buf.data(), static_cast<std::size_t>(n))) return false;
            offset += n;
        }
    };
    if (!writeFileDurably(newName, copy, {.mode = mode, .temp = DurableTemp::Unique})) return errno;
    return truncate();
}

}  // namespace skyfold
