// Win32-style error codes for the client's messages. Log and console texts keep the form
// they have on Windows (Win32 code, HRESULT, NTSTATUS), so errno values are mapped first.
#pragma once

#include <cstdint>

namespace skyfold {

using HRESULT = std::int32_t;
using NTSTATUS = std::int32_t;

constexpr std::uint32_t ERROR_SUCCESS = 0;
constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr std::uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr std::uint32_t ERROR_SHARING_VIOLATION = 32;
constexpr std::uint32_t ERROR_NOT_SUPPORTED = 50;
constexpr std::uint32_t ERROR_FILE_EXISTS = 80;
constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr std::uint32_t ERROR_DISK_FULL = 112;
constexpr std::uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr std::uint32_t ERROR_INVALID_NAME = 123;
constexpr std::uint32_t ERROR_DIR_NOT_EMPTY = 145;
constexpr std::uint32_t ERROR_ALREADY_EXISTS = 183;
constexpr std::uint32_t ERROR_DIRECTORY = 267;
constexpr std::uint32_t ERROR_OPERATION_ABORTED = 995;
constexpr std::uint32_t ERROR_IO_PENDING = 997;
constexpr std::uint32_t ERROR_TIMEOUT = 1460;
constexpr std::uint32_t ERROR_NOT_A_CLOUD_FILE = 376;
constexpr std::uint32_t ERROR_CLOUD_FILE_NOT_IN_SYNC = 377;
constexpr std::uint32_t ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING = 362;

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);

constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
constexpr NTSTATUS STATUS_UNEXPECTED_NETWORK_ERROR = static_cast<NTSTATUS>(0xC00000C4u);

// ENOENT 2, EACCES/EPERM 5, EBUSY 32, EEXIST 183, ENOTDIR 267, ENOTEMPTY 145, ...;
// anything without a closer match becomes 31 (ERROR_GEN_FAILURE), so a real failure
// never shows as 0.
std::uint32_t win32ErrorFromErrno(int err);

constexpr HRESULT hresultFromWin32(std::uint32_t code) {
    return code == 0 ? 0 : static_cast<HRESULT>((code & 0xFFFFu) | 0x80070000u);
}
constexpr NTSTATUS ntstatusFromWin32(std::uint32_t code) {
    return code == 0 ? 0 : static_cast<NTSTATUS>((code & 0xFFFFu) | 0xC0070000u);
}
inline HRESULT hresultFromErrno(int err) { return hresultFromWin32(win32ErrorFromErrno(err)); }

}  // namespace skyfold
