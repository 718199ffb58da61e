#include "cloud/user_info.h"

#include <array>
#include <fstream>
#include <iterator>
#include <utility>

#include "platform/durable_file.h"
#include "platform/known_folders.h"

namespace skyfold {
namespace fs = std::filesystem;

std::optional<fs::path> userInfoPath() {
    auto config = configFolder();
    if (!config) return std::nullopt;
    return *config / "brivon" / "user_info";
}

bool parseUserInfo(std::string_view text, UserInfo& info) {
    info.token.clear();
    info.userId.clear();
    info.refresh_token.clear();
    info.sn.clear();
    info.userToken.clear();
    // Tested in this order; the first key a line begins with takes it.
    const std::array<std::pair<std::string_view, std::string UserInfo::*>, 7> keys = {{
        {"token=", &UserInfo::token},
        {"userId=", &UserInfo::userId},
        {"refresh_token=", &UserInfo::refresh_token},
        {"sn=", &UserInfo::sn},
        {"userToken=", &UserInfo::userToken},
        {"base_url=", &UserInfo::base_url},
        {"ctx_path=", &UserInfo::ctx_path},
    }};
    while (!text.empty()) {
        std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        for (const auto& [key, field] : keys) {
            if (line.starts_with(key)) {
                info.*field = std::string(line.substr(key.size()));
                break;
            }
        }
    }
    return info.complete();
}

std::string formatUserInfo(const UserInfo& info) {
    std::string out;
    out += "userId=" + info.userId + "\n";
    out += "refresh_token=" + info.refresh_token + "\n";
    out += "token=" + info.token + "\n";
    out += "userToken=" + info.userToken + "\n";
    out += "sn=" + info.sn + "\n";
    out += "base_url=" + info.base_url + "\n";
    out += "ctx_path=" + info.ctx_path + "\n";
    return out;
}

bool readUserInfo(UserInfo& info, const fs::path& path, std::string* rawText) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return false;
    if (rawText != nullptr) *rawText = text;
    return parseUserInfo(text, info);
}

bool readUserInfo(UserInfo& info) {
    auto path = userInfoPath();
    return path ? readUserInfo(info, *path) : false;
}

// The lines of the file at `path` that no field of the record takes (the user's own
// settings, such as the bandwidth limits), each with its line end.
std::string otherLines(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        bool field = false;
        for (std::string_view key : {"token=", "userId=", "refresh_token=", "sn=", "userToken=", "base_url=", "ctx_path="})
            field = field || line.starts_with(key);
        if (!field && !line.empty() && line != "\r") kept += line + "\n";
    }
    return kept;
}

bool writeUserInfo(const UserInfo& info, const fs::path& path) {
    fs::create_directories(path.parent_path());
    // The file holds the user's tokens: its owner only. The sign-in command and the running
    // client may both write it, so each writes through a temporary of its own. Lines the
    // client does not read (optional settings) are kept.
    return writeFileDurably(path, formatUserInfo(info) + otherLines(path), {.mode = 0600, .temp = DurableTemp::Unique});
}

bool writeUserInfo(const UserInfo& info) {
    auto path = userInfoPath();
    if (!path) return false;
    return writeUserInfo(info, *path);
}

}  // namespace skyfold
