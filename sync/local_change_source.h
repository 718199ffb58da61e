// Where the sync engine's local changes come from, and their records.
//
// In the client the source is the cloud-files filter serving the sync root (it reports what
// programs change through the mount as it serves their requests; feed_change_source.h): the
// engine never watches, or sends requests through, the mount it serves. A source is taken by
// one consumer thread (the directory watcher's read loop).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace skyfold {

constexpr std::uint32_t ChangesLost = 0;              // changes were dropped: look at the whole tree
constexpr std::uint32_t FILE_ACTION_ADDED = 1;
constexpr std::uint32_t FILE_ACTION_REMOVED = 2;
constexpr std::uint32_t FILE_ACTION_MODIFIED = 3;     // attribute change (pin state among them)
constexpr std::uint32_t FILE_ACTION_RENAMED_OLD_NAME = 4;
constexpr std::uint32_t FILE_ACTION_RENAMED_NEW_NAME = 5;
constexpr std::uint32_t FileOpenedForWriting = 6;     // a program opened the file for writing
constexpr std::uint32_t FileClosedAfterWriting = 7;   // the last handle that could write to it was closed

struct FileChangeInfo {
    std::uint32_t action = 0;
    std::wstring path;  // full path, never shortened
};

class LocalChangeSource {
public:
    virtual ~LocalChangeSource() = default;
    // A descriptor that polls readable while changes wait, and once the source has ended.
    virtual int readyFd() const = 0;
    // Appends the waiting changes to `batch` in the order they happened; changes that were
    // dropped are one ChangesLost record (with the sync root's path) before them. False once
    // the source has ended (the filter stopped): nothing more will come.
    virtual bool take(std::vector<FileChangeInfo>& batch) = 0;
};

}  // namespace skyfold
