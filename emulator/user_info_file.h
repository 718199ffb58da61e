// Writes the settings file the client reads (`user_info`): exactly seven lines, each a key
// with its "=" followed by the value: userId, refresh_token, token, userToken, sn, base_url,
// ctx_path. The file is written to a temporary file beside the target with mode 0600 and
// renamed over it, so a reader never sees half a file. Throws std::runtime_error.
#pragma once

#include <filesystem>
#include <string>

#include "emulator/library_store.h"

namespace skyfold::emulator {

void writeUserInfoFile(const std::filesystem::path& path, const UserCredentials& credentials,
                       const std::string& baseUrl, const std::string& ctxPath);

}  // namespace skyfold::emulator
