// Small files the engine keeps across a crash (the task file and the files beside it).
#pragma once

#include <filesystem>
#include <vector>

namespace skyfold {

// Replaces `target` with `bytes` as platform/durable_file.h does, through "<target>.tmp":
// each of these files has one writer, under its owner's lock, so a temporary left by a crash
// is reused by the next write. False (errno set) when it could not be written; the target is
// then unchanged.
bool replaceFileAtomically(const std::filesystem::path& target, const std::vector<unsigned char>& bytes);

}  // namespace skyfold
