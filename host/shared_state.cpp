#include "host/shared_state.h"

namespace skyfold {

std::atomic<bool> stopRequested{false};
std::atomic<std::uint8_t> busyFlags{0};

namespace {
std::wstring& syncRootStorage() {
    static auto* path = new std::wstring();
    return *path;
}
}  // namespace

const std::wstring& syncRootPath() { return syncRootStorage(); }
void setSyncRootPath(std::wstring path) { syncRootStorage() = std::move(path); }

}  // namespace skyfold
