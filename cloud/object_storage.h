// Object storage: names and directories of stored objects, and the staging folder of
// downloads. The URL requests and the table of transfer clients are CloudApi members.
//
// Object name of an upload: <lowercase MD5 of the content>_<milliseconds><extension as in
// the local name>, e.g. "9e107d9d372bb6826bd81d3542a419d6_1706692200123.JPG". Its storage
// directory is "image" when isImageFile holds for it, else "attachment".
#pragma once

#include <cstdint>
#include <string>

namespace skyfold {

// Hashes the file (fileMd5Hex; throws as it does) and forms its object name.
std::string objectNameFor(const std::wstring& localPath, std::int64_t nowMs);
std::string objectNameFor(const std::string& md5, std::int64_t nowMs, const std::wstring& localPath);
// "image" or "attachment".
std::string storageDirFor(const std::string& objectName);

// <private temp folder>/brivon_data/<file name of localPath>. The private folder
// (skyfold-<uid>, mode 0700, checked to be a real folder of this user) keeps other accounts
// from reading downloads or planting links; the staging folder is created 0700 and checked
// the same way. Empty when the private folder is unusable. Throws
// std::filesystem::filesystem_error ("create_directories") when the staging folder cannot
// be created or fails its check. Two files of the same name share a staging path.
std::wstring downloadStagingPath(const std::wstring& localPath);

}  // namespace skyfold
