// One queued cloud operation and its 522-byte form in the task file.
//
// A SyncTask is a plain fixed-size value, copied into and out of the queue. Its text fields have
// fixed sizes: the setters refuse (return false, field left empty) a text that does not fit
// instead of cutting it, so a task never names another item than the one it was made for.
// Everything here is reentrant and never throws except std::bad_alloc.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace skyfold {

// Rename: push the item's current name and folder at `path`; its ids are read from the
// placeholders when the task runs, so the record needs none.
enum class SyncTaskKind : std::uint8_t { Add = 1, Delete = 4, Rename = 5 };

struct SyncTask {
    static constexpr std::size_t IdSize = 64;     // bytes of UTF-8 with the NUL
    static constexpr std::size_t PathUnits = 260; // UTF-16 code units with the NUL

    std::uint8_t retryCount = 0;
    std::array<char, IdSize> cloudId{};
    std::array<char, IdSize> parentFolderId{};
    bool isDirectory = false;
    std::uint8_t kind = 0;  // SyncTaskKind value; a reloaded record may hold anything
    std::array<char16_t, PathUnits> path{};

    // Stores `text` (UTF-8) when it fits with its NUL (at most 63 bytes).
    bool setCloudId(std::string_view text);
    bool setParentFolderId(std::string_view text);
    // Stores `wide` as UTF-16 when it fits with its NUL (at most 259 code units).
    bool setPath(std::wstring_view wide);

    std::string cloudIdText() const;
    std::string parentFolderIdText() const;
    std::wstring pathText() const;
};

bool operator==(const SyncTask& a, const SyncTask& b);

// A new task of the given kind for `path`; nullopt when the path does not fit the record.
std::optional<SyncTask> makeSyncTask(SyncTaskKind kind, std::wstring_view path, bool isDirectory);

// Task file record: offset 0 the folder flag (0 or 1), offset 1 the path as 260 UTF-16LE code
// units (zeros after the first NUL), offset 521 the kind. Ids and retry count are not stored.
constexpr std::size_t TaskRecordSize = 522;
using TaskRecord = std::array<unsigned char, TaskRecordSize>;

TaskRecord encodeTaskRecord(const SyncTask& task);
// A fresh task from one record (retry count 0, empty ids, the kind byte as stored). nullopt
// when the path field holds no NUL within its 260 units: such a record is not usable.
std::optional<SyncTask> decodeTaskRecord(const TaskRecord& record);

}  // namespace skyfold
