// UserInfo: the user's ids, credentials and service address, kept by the companion notes
// application in <config folder>/brivon/user_info (one "key=value" line per field).
//
// Reading: a line belongs to the first key it begins with (case-sensitive, no trimming),
// the value is the rest of the line ("=" included), a CR before the LF is dropped, lines
// without a key are ignored and the last of repeated keys wins. A read empties the five
// credential and id fields first; base_url and ctx_path keep their values until a line
// sets them. The record is complete when all fields but ctx_path are non-empty.
// Writing: the seven lines in a fixed order, then the lines of the old file that no field
// takes (settings such as "max_upload_kbps=N"), as they were; the file is replaced atomically (a
// temporary file beside it, synced, renamed over it) and keeps mode 0600.
// Nothing here locks; CloudApi serialises its own use. No function logs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace skyfold {

struct UserInfo {
    std::string userToken;
    std::string token;
    std::string userId;
    std::string sn;
    std::string refresh_token;
    std::string base_url;
    std::string ctx_path;

    bool complete() const {
        return !token.empty() && !userId.empty() && !refresh_token.empty() && !sn.empty() && !userToken.empty() &&
               !base_url.empty();
    }
    bool operator==(const UserInfo&) const = default;
};

// <configFolder()>/brivon/user_info; nullopt when no config folder can be determined.
std::optional<std::filesystem::path> userInfoPath();

// Applies the lines of `text` to `info` as a read does; returns info.complete().
bool parseUserInfo(std::string_view text, UserInfo& info);
// The seven lines writeUserInfo stores.
std::string formatUserInfo(const UserInfo& info);

// Reads the file at `path` (default: userInfoPath()). False, with `info` untouched, when the
// file cannot be read; otherwise the result of parseUserInfo. `rawText`, when given,
// receives the bytes read.
bool readUserInfo(UserInfo& info);
bool readUserInfo(UserInfo& info, const std::filesystem::path& path, std::string* rawText = nullptr);

// Stores `info` at `path` (default: userInfoPath()); false when the file cannot be written
// (the old file is then intact). A folder that cannot be created raises
// std::filesystem::filesystem_error ("create_directories").
bool writeUserInfo(const UserInfo& info);
bool writeUserInfo(const UserInfo& info, const std::filesystem::path& path);

}  // namespace skyfold
