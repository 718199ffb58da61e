// Small files the engine keeps across a crash (the task file and the files beside it).
#pragma once

#include <filesystem>
#include <vector>

namespace skyfold {

// Writes `bytes` to `target` through a temporary file beside it: written, flushed to disk,
// renamed over the target, then the folder flushed so the rename itself is durable. A crash
// or a full disk at any point leaves either the previous complete file or the new one. False
// (errno set) when it could not be written; the target is then unchanged.
bool replaceFileAtomically(const std::filesystem::path& target, const std::vector<unsigned char>& bytes);

}  // namespace skyfold
