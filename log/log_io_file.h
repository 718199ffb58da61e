// The log file output. `Log_IO` is the output interface; `Log_IO_FILE` writes one log
// file through a C stream opened for appending: every write lands at the current end of
// the file, so processes sharing the file append and never overwrite each other.
// `Log_Uni_Type<IO, TOKEN>` only tags an output type and adds nothing.
//
// Threads: a Log_IO_FILE is used under its writer's lock; it does no locking itself. The
// lock and configuration pointers are borrowed from the writer, never owned.
// Errors are returned as errno values; nothing throws except std::bad_alloc.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "log/log_cfg.h"
#include "log/log_lock.h"

namespace skyfold {

struct Log_IO {
    virtual ~Log_IO() = default;
};

// File modes (the configuration's `mode`): 0 append as text, 1 append binary, 2 empty the
// file at open as text, 3 empty binary; any other value is 0. Text and binary differ only
// for wide text: text mode writes it as UTF-8, binary as UTF-16LE code units. Line ends
// are written as they are ("\n").
class Log_IO_FILE : public Log_IO {
public:
    Log_IO_FILE() = default;
    ~Log_IO_FILE() override;
    Log_IO_FILE(const Log_IO_FILE&) = delete;
    Log_IO_FILE& operator=(const Log_IO_FILE&) = delete;

    // Opens (creating it when missing) `path`. In mode 0 a file whose last byte is not
    // "\n" gets one, so the first new line never continues a partial line. 0 or errno;
    // on failure the output has no file and every write is dropped.
    virtual int open(const char* path, Log_Mutex* lock, int mode, std::intptr_t extra);
    virtual int close();
    // Each returns the number of bytes written; 0 without a file.
    virtual std::size_t write(const void* bytes, std::size_t count);
    virtual std::size_t write_w(std::wstring_view text);
    virtual std::size_t write_s(std::string_view text);
    // Cuts the file to length 0 (after writing out what is buffered); -1 without a file.
    virtual int truncate();
    virtual int flush();
    // Length of the file including what this process has buffered; 0 without a file.
    // With a lock that keeps a shared size (and while that lock is held, as the writer
    // does), the length comes from there and is checked against the file every 1024 calls.
    virtual std::uint64_t size();
    // Copies the file to `newName` (replacing it atomically) and then empties the file.
    // The same name as the file only empties it. On a failed copy the file is unchanged
    // and the errno is returned.
    virtual int backup_to(const char* newName);
    // The length measured on the file now (plus what is buffered); also corrects the
    // shared size. For decisions that must not rest on a count, such as a rotation.
    virtual std::uint64_t measured_size();
    virtual std::FILE* handle() { return stream_; }
    virtual void set_lock(Log_Mutex* lock) { lock_ = lock; }
    virtual Log_Mutex* get_lock() const { return lock_; }
    virtual void set_cfg(const Log_Cfg* cfg) { cfg_ = cfg; }
    virtual const Log_Cfg* get_cfg() const { return cfg_; }

    const std::string& path() const { return path_; }

private:
    static constexpr std::size_t kStreamBuffer = 16384;

    std::unique_ptr<char[]> buffer_;  // the stream's buffer; outlives it (close comes first)
    std::FILE* stream_ = nullptr;
    std::string path_;
    Log_Mutex* lock_ = nullptr;
    const Log_Cfg* cfg_ = nullptr;
    bool binary_ = false;
    std::uint64_t dev_ = 0, ino_ = 0;
    unsigned sizeCalls_ = 0;

    Log_SharedSize* trackedSize() const;
    std::uint64_t measuredSize() const;
};

template <class IO, class TOKEN>
class Log_Uni_Type : public IO {};

// The token of the process logger's output type; it carries no data.
struct LOG_TOK_Log_IO_FILE_Pemvale_LoggerLog_IO_FILE {};

}  // namespace skyfold
