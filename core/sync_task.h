// One queued cloud operation and its 522-byte form in the task file.
//
// A SyncTask is a value copied into and out of the queue. Its text fields have fixed sizes:
// the setters refuse (return false, field left empty) a text that does not fit instead of
// cutting it, so a task never names another item than the one it was made for. Only a task
// made with makeMemoryOnlySyncTask carries a longer path, outside the record.
// Everything here is reentrant and never throws except std::bad_alloc.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace skyfold {

// Rename: push the item's current name and folder at `path`; Update: save the file's local
// content at `path` as a new version of its cloud item. Both read their ids from the
// placeholders when the task runs, so the record needs none.
enum class SyncTaskKind : std::uint8_t { Add = 1, Update = 3, Delete = 4, Rename = 5 };

struct SyncTask {
    static constexpr std::size_t IdSize = 64;     // bytes of UTF-8 with the NUL
    static constexpr std::size_t PathUnits = 260; // UTF-16 code units with the NUL

    std::uint8_t retryCount = 0;
    std::array<char, IdSize> cloudId{};
    std::array<char, IdSize> parentFolderId{};
    bool isDirectory = false;
    std::uint8_t kind = 0;  // SyncTaskKind value; a reloaded record may hold anything
    std::array<char16_t, PathUnits> path{};
    // A path of PathUnits code units or more does not fit `path`: such a task carries it
    // here, in memory only (`path` stays empty and the task file does not hold the task).
    std::wstring overlongPath;

    // Stores `text` (UTF-8) when it fits with its NUL (at most 63 bytes).
    bool setCloudId(std::string_view text);
    bool setParentFolderId(std::string_view text);
    // Stores `wide` as UTF-16 when it fits with its NUL (at most 259 code units).
    bool setPath(std::wstring_view wide);

    std::string cloudIdText() const;
    std::string parentFolderIdText() const;
    // The task's path: `overlongPath` when set, else `path`.
    std::wstring pathText() const;
    bool memoryOnly() const { return !overlongPath.empty(); }
};

bool operator==(const SyncTask& a, const SyncTask& b);

// A new task of the given kind for `path`; nullopt when the path does not fit the record.
std::optional<SyncTask> makeSyncTask(SyncTaskKind kind, std::wstring_view path, bool isDirectory);
// The same, except that a path too long for the record is kept in memory (overlongPath): the
// task runs in this run of the client and is not written to the task file. nullopt only for
// a path holding a NUL.
std::optional<SyncTask> makeMemoryOnlySyncTask(SyncTaskKind kind, std::wstring_view path, bool isDirectory);

// Task file record: offset 0 the folder flag (0 or 1), offset 1 the path as 260 UTF-16LE code
// units (zeros after the first NUL), offset 521 the kind. Ids and retry count are not stored.
constexpr std::size_t TaskRecordSize = 522;
using TaskRecord = std::array<unsigned char, TaskRecordSize>;

TaskRecord encodeTaskRecord(const SyncTask& task);
// A fresh task from one record (retry count 0, empty ids, the kind byte as stored). nullopt
// when the path field holds no NUL within its 260 units: such a record is not usable.
std::optional<SyncTask> decodeTaskRecord(const TaskRecord& record);

}  // namespace skyfold
