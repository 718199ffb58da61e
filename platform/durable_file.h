// Replacing a file so that it survives a crash: the new content goes to a temporary file
// beside the target, is flushed to disk, is renamed over the target, and then the folder is
// flushed so that the rename itself is on disk. A crash, a full disk or a failing step at any
// point leaves under the target's name either the previous complete file or the new one,
// never a mix; a failed call removes its temporary file and leaves the target unchanged.
//
// Errors: false with errno set (the first step that failed). A failing flush of the folder
// after the rename is not reported: the new content is in place by then and a retry could not
// make the rename more durable.
//
// Threads: any thread. Writers of one target must agree on the temporary name (DurableTemp).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace skyfold {

enum class DurableTemp {
    // "<target>.tmp", opened afresh by each write: for a file that one writer keeps under its
    // own lock; a temporary left by a crash is simply reused by the next write.
    Beside,
    // ".<name>.XXXXXX", created exclusively: for a file that several processes may write at
    // once. A crash in the middle may leave one such hidden file behind.
    Unique,
};

struct DurableFileOptions {
    mode_t mode = 0600;  // the new file's permissions
    DurableTemp temp = DurableTemp::Unique;
};

// Writes the new content with `fill`, given the temporary file's descriptor (positioned at
// its start); `fill` returns false with errno set when it could not, and the call then fails.
bool writeFileDurably(const std::filesystem::path& target, const std::function<bool(int fd)>& fill,
                      const DurableFileOptions& options = {});
bool writeFileDurably(const std::filesystem::path& target, std::string_view bytes,
                      const DurableFileOptions& options = {});
bool writeFileDurably(const std::filesystem::path& target, const std::vector<unsigned char>& bytes,
                      const DurableFileOptions& options = {});

}  // namespace skyfold
