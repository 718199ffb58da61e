// Building and changing library content directly, outside the signed API: the test API's
// folders, files and changes (made as another device would make them) and the seed command
// use these. Names follow the same rules as names saved through
// the API. Errors (bad name, unknown or foreign parent, storage failure) throw
// std::invalid_argument (the caller's mistake) or std::runtime_error (the machine's).
// Thread-safe as far as the store is.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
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

// Changes of a live item. Each stamps the item with `lastModified` (milliseconds; now when
// not given) and returns the changed record. The item must exist and be live; the two
// top-level folders cannot be renamed, moved or deleted; a folder cannot move below itself
// and an item moves only into a live folder of its own user. Refusals throw
// std::invalid_argument and change nothing.
LibraryRecord renameItem(LibraryStore& store, const std::string& cloudId, const std::string& name,
                         std::optional<std::int64_t> lastModified);
LibraryRecord moveItem(LibraryStore& store, const std::string& cloudId, const std::string& parentId,
                       std::optional<std::int64_t> lastModified);
// A folder takes everything below it along.
LibraryRecord deleteItem(LibraryStore& store, const std::string& cloudId, std::optional<std::int64_t> lastModified);
// Gives a file new content: a new object (named as addFile names them), with its size and
// digest in the record. The old object stays stored.
LibraryRecord replaceContent(LibraryStore& store, const ObjectStore& objects, const std::string& cloudId,
                             const ContentSource& content, std::optional<std::int64_t> lastModified);

}  // namespace skyfold::emulator
