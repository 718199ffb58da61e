/*
 * Serialises output to standard output under one process-wide mutex and writes it as UTF-8 bytes;
 * wide text is converted first, and consolePrintf formats into a growing wide buffer before
 * passing on the result.
 */
#include "platform/console.h"

#include <cstdarg>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/text.h"

namespace skyfold {
namespace {

std::mutex& consoleMutex() {
    // The mutex is never destroyed, so calls made during static destruction still find it alive.
    static auto* m = new std::mutex();
    return *m;
}

}  // namespace

void consoleWrite(std::string_view utf8) {
    std::lock_guard lock(consoleMutex());
    const char* p = utf8.data();
    std::size_t left = utf8.size();
    // Loops over short writes and retries after EINTR; any other error silently drops the rest.
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void consoleWrite(std::wstring_view wide) { consoleWrite(std::string_view(wideToUtf8(wide))); }

void consolePrintf(const wchar_t* format, ...) {
    // vswprintf fails the same way for a short buffer and for a bad format, so the buffer grows
    // 512, 2048 … 524288, 2097152 and gives up once it reaches 1 << 20.
    std::vector<wchar_t> buf(512);
    for (;;) {
        va_list args;
        // The argument list is restarted on every attempt, since vswprintf uses it up.
        va_start(args, format);
        const int n = std::vswprintf(buf.data(), buf.size(), format, args);
        va_end(args);
        if (n >= 0) {
            consoleWrite(std::wstring_view(buf.data(), static_cast<std::size_t>(n)));
            return;
        }
        if (buf.size() >= (1u << 20)) return;  // a format error, not a short buffer
        buf.resize(buf.size() * 4);
    }
}

}  // namespace skyfold
