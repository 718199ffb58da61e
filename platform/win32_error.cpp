/*
 * Translates an errno value into the Win32 code shown in the client's messages, using one switch;
 * several errno values share a code, such as EACCES, EPERM, EROFS and EISDIR all giving
 * ERROR_ACCESS_DENIED.
 */
#include "platform/win32_error.h"

#include <cerrno>

namespace skyfold {

std::uint32_t win32ErrorFromErrno(int err) {
    switch (err) {
        // Zero maps to ERROR_SUCCESS, so hresultFromErrno(0) yields S_OK.
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENAMETOOLONG: return 206;  // ERROR_FILENAME_EXCED_RANGE
        case EACCES:
        case EPERM:
        case EROFS: return ERROR_ACCESS_DENIED;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EBUSY:
        case ETXTBSY: return ERROR_SHARING_VIOLATION;
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case ENOTDIR: return ERROR_DIRECTORY;
        case EISDIR: return ERROR_ACCESS_DENIED;
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case ENOSPC:
        case EDQUOT: return ERROR_DISK_FULL;
        case ENOTSUP: return ERROR_NOT_SUPPORTED;
        case ECANCELED: return ERROR_OPERATION_ABORTED;
        case ETIMEDOUT: return ERROR_TIMEOUT;
        case ERANGE: return ERROR_INSUFFICIENT_BUFFER;
        case ENODATA: return ERROR_NOT_A_CLOUD_FILE;
        case ENOTCONN: return ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING;
        case EIO: return 1117;  // ERROR_IO_DEVICE
        // An unlisted errno such as EAGAIN gives 31, which hresultFromWin32 turns into 0x8007001F.
        default: return 31;     // ERROR_GEN_FAILURE
    }
}

}  // namespace skyfold
