/*
 * Opens an item and reads its basic placeholder info into a fixed stack buffer. It keeps the
 * reported identity length and the identity bytes that fit, so callers can tell apart an item that
 * cannot be opened, a whole identity and a cut one.
 */
#include "provider/placeholder_info.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "filter/file_handle.h"

namespace skyfold {

BasicPlaceholderInfo readBasicPlaceholderInfo(const std::filesystem::path& path, std::uint32_t access,
                                              std::uint32_t bufferSize) {
    BasicPlaceholderInfo info;
    FileHandle handle = FileHandle::open(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!handle) return info;
    info.opened = true;
    // Zero-filled so that identityLength reads 0 when the call wrote nothing.
    alignas(8) unsigned char buffer[MaxPlaceholderInfoBuffer] = {};
    // Clamped so the call never writes past the stack buffer.
    bufferSize = std::min(bufferSize, MaxPlaceholderInfoBuffer);
    info.result = CfGetPlaceholderInfo(handle, CF_PLACEHOLDER_INFO_BASIC, buffer, bufferSize, nullptr);
    // The length field is copied out of the raw buffer at its offset, also when the identity did
    // not fit.
    std::memcpy(&info.identityLength, buffer + offsetof(CF_PLACEHOLDER_BASIC_INFO, FileIdentityLength),
                sizeof info.identityLength);
    if (bufferSize > CF_PLACEHOLDER_BASIC_INFO_FIXED_SIZE) {
        // The room is what the buffer leaves after the fixed part; the copy takes the smaller of
        // it and the reported length.
        const std::uint32_t room = bufferSize - CF_PLACEHOLDER_BASIC_INFO_FIXED_SIZE;
        info.identity.assign(reinterpret_cast<const char*>(buffer + CF_PLACEHOLDER_BASIC_INFO_FIXED_SIZE),
                             std::min(info.identityLength, room));
    }
    return info;
}

}  // namespace skyfold
