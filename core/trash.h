// Moving items to the user's trash (the freedesktop.org home trash layout).
//
// The trash is <dataFolder()>/Trash with files/ (the items) and info/ (one NAME.trashinfo each,
// holding Path= the percent-encoded original absolute path and DeletionDate= local time). The
// .trashinfo is created first and exclusively, which reserves the name; a clash gets a suffix
// (" 2", " 3", ...). A move across file systems copies the item (links copied as links) and
// then removes the original. A link is trashed as the link; its target is never touched.
// Thread-safe (the exclusive .trashinfo creation arbitrates between callers); never throws
// except std::bad_alloc.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace skyfold {

// The trash folder for the current environment (nullopt when no data folder is known).
std::optional<std::filesystem::path> userTrashFolder();

// Moves `item` into the trash under `trashFolder` (created when missing). Returns the item's
// new path, or nullopt with `error` set; on failure the item stays where it was (or, when only
// the removal after a cross-device copy failed, the copy is in the trash and the rest stays).
// `recordedAs`, when not empty, is the path that the Path= line names (the item's path as the
// user knows it, when `item` is where this process reaches it).
std::optional<std::filesystem::path> moveToTrash(const std::filesystem::path& item,
                                                 const std::filesystem::path& trashFolder,
                                                 std::error_code& error,
                                                 const std::filesystem::path& recordedAs = {});
std::optional<std::filesystem::path> moveToTrash(const std::filesystem::path& item, std::error_code& error);
// The same for an item this process moves itself (an item of the filter's store, which it
// does not reach by path): `name` is the item's file name, `recordedAs` the path the Path=
// line names, and `move` moves the item to the path it is given, where nothing is yet (0 or
// an errno; on failure the item stays where it was, or only its copy is at that path).
std::optional<std::filesystem::path> moveToTrash(const std::string& name,
                                                 const std::function<int(const std::filesystem::path&)>& move,
                                                 const std::filesystem::path& trashFolder, std::error_code& error,
                                                 const std::filesystem::path& recordedAs);

// Percent-encoding of a path for the Path= line: every byte except unreserved characters
// (A-Z a-z 0-9 - _ . ~) and "/" becomes %XX.
std::string trashInfoEncode(const std::string& path);

}  // namespace skyfold
