// Building library content directly, outside the signed API: the test API's folders and
// files and the seed command use these. Names follow the same rules as names saved through
// the API. Errors (bad name, unknown or foreign parent, storage failure) throw
// std::invalid_argument (the caller's mistake) or std::runtime_error (the machine's).
// Thread-safe as far as the store is.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "emulator/library_store.h"
#include "emulator/object_store.h"

namespace skyfold::emulator {

// Why a file or folder name is refused, or empty when it is acceptable: non-empty, at most
// 255 bytes, valid UTF-8, no "/", not "." or "..", no control characters.
std::string itemNameProblem(std::string_view name);
// The extension of a file name with its dot and letter case ("" when it has none; a
// leading dot does not start one).
std::string extensionOf(std::string_view name);

std::string addFolder(LibraryStore& store, const std::string& userId, const std::string& parentId,
                      const std::string& name);

struct AddedFile {
    std::string cloudId;
    std::string fileUrl;  // the object name
    std::int64_t size = 0;
};

// Feeds the content: calls `sink` with each piece in order; returns false when reading failed.
using ContentSource = std::function<bool(const std::function<bool(const char*, std::size_t)>& sink)>;

// Stores the content as an object named like the client names its uploads
// (<md5>_<milliseconds><extension>) and creates the file record that points at it.
AddedFile addFile(LibraryStore& store, const ObjectStore& objects, const std::string& userId,
                  const std::string& parentId, const std::string& name, const ContentSource& content);

}  // namespace skyfold::emulator
