// The settings file reader (user_info): any text parses without a fault, and a record whose
// values hold no line break reads back the same after it is written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cloud/user_info.h"

namespace {
bool singleLine(const std::string& v) { return v.find_first_of("\r\n") == std::string::npos; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    skyfold::UserInfo info;
    const bool complete = skyfold::parseUserInfo(text, info);
    if (complete != info.complete()) std::abort();
    for (const auto* v : {&info.userToken, &info.token, &info.userId, &info.sn, &info.refresh_token, &info.base_url,
                          &info.ctx_path}) {
        if (!singleLine(*v)) return 0;
    }
    skyfold::UserInfo again;
    skyfold::parseUserInfo(skyfold::formatUserInfo(info), again);
    if (!(again == info)) std::abort();
    return 0;
}
