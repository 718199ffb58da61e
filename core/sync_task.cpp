/*
 * Converts a SyncTask's text fields between strings and their fixed NUL-terminated arrays, and
 * converts a task to and from its task-file record. Setters clear the field first, so a refused
 * text leaves the field empty rather than holding an older value or a cut one. The record carries
 * only the folder flag, the path and the kind. Decoding yields a task with zero retries and empty
 * ids, and a memory-only task's overlongPath is not written.
 */
#include "core/sync_task.h"

#include <algorithm>
#include <cstring>

#include "platform/text.h"

namespace skyfold {
namespace {

bool storeText(std::array<char, SyncTask::IdSize>& field, std::string_view text) {
    field.fill('\0');
    // The limit is the field size minus one so the NUL always fits: a 63-byte id is stored and a
    // 64-byte one is refused. An embedded NUL would cut the text short when it is loaded.
    if (text.size() >= field.size() || text.find('\0') != std::string_view::npos) return false;
    std::copy(text.begin(), text.end(), field.begin());
    return true;
}

std::string loadText(const std::array<char, SyncTask::IdSize>& field) {
    // Reads up to the first NUL; a field with none is read whole.
    auto end = std::find(field.begin(), field.end(), '\0');
    return std::string(field.begin(), end);
}

}  // namespace

bool SyncTask::setCloudId(std::string_view text) { return storeText(cloudId, text); }
bool SyncTask::setParentFolderId(std::string_view text) { return storeText(parentFolderId, text); }
std::string SyncTask::cloudIdText() const { return loadText(cloudId); }
std::string SyncTask::parentFolderIdText() const { return loadText(parentFolderId); }

bool SyncTask::setPath(std::wstring_view wide) {
    path.fill(u'\0');
    if (wide.find(L'\0') != std::wstring_view::npos) return false;
    // Encoding to UTF-16LE first counts UTF-16 code units rather than wchar_t, so a character
    // outside the Basic Multilingual Plane takes two units. 259 units fit and 260 are refused.
    const std::string bytes = encodeUtf16le(wide);
    const std::size_t units = bytes.size() / 2;
    if (units >= PathUnits) return false;
    for (std::size_t i = 0; i < units; ++i) {
        path[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                        (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    }
    return true;
}

std::wstring SyncTask::pathText() const {
    // A memory-only task's path wins; its `path` array stays empty.
    if (!overlongPath.empty()) return overlongPath;
    std::size_t units = 0;
    while (units < PathUnits && path[units] != u'\0') ++units;
    std::string bytes(units * 2, '\0');
    for (std::size_t i = 0; i < units; ++i) {
        bytes[2 * i] = static_cast<char>(path[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(path[i] >> 8);
    }
    return decodeUtf16le(bytes.data(), units);
}

bool operator==(const SyncTask& a, const SyncTask& b) {
    return a.retryCount == b.retryCount && a.cloudId == b.cloudId &&
           a.parentFolderId == b.parentFolderId && a.isDirectory == b.isDirectory &&
           a.kind == b.kind && a.path == b.path && a.overlongPath == b.overlongPath;
}

std::optional<SyncTask> makeSyncTask(SyncTaskKind kind, std::wstring_view path, bool isDirectory) {
    SyncTask task;
    if (!task.setPath(path)) return std::nullopt;
    task.kind = static_cast<std::uint8_t>(kind);
    task.isDirectory = isDirectory;
    return task;
}

std::optional<SyncTask> makeMemoryOnlySyncTask(SyncTaskKind kind, std::wstring_view path, bool isDirectory) {
    if (auto task = makeSyncTask(kind, path, isDirectory)) return task;
    // makeSyncTask fails either on a NUL or on length, and only the length case is rescued here.
    if (path.find(L'\0') != std::wstring_view::npos) return std::nullopt;
    SyncTask task;
    task.overlongPath = std::wstring(path);
    task.kind = static_cast<std::uint8_t>(kind);
    task.isDirectory = isDirectory;
    return task;
}

TaskRecord encodeTaskRecord(const SyncTask& task) {
    TaskRecord record{};
    record[0] = task.isDirectory ? 1 : 0;
    bool ended = false;
    for (std::size_t i = 0; i < SyncTask::PathUnits; ++i) {
        // After the first NUL every unit written is zero, so nothing past the end of the path
        // reaches the file.
        const char16_t unit = ended ? u'\0' : task.path[i];
        if (unit == u'\0') ended = true;
        record[1 + 2 * i] = static_cast<unsigned char>(unit & 0xFF);
        record[2 + 2 * i] = static_cast<unsigned char>(unit >> 8);
    }
    // A full field without NUL cannot come from setPath; keep the record readable anyway.
    if (!ended) {
        record[1 + 2 * (SyncTask::PathUnits - 1)] = 0;
        record[2 + 2 * (SyncTask::PathUnits - 1)] = 0;
    }
    record[TaskRecordSize - 1] = task.kind;
    return record;
}

std::optional<SyncTask> decodeTaskRecord(const TaskRecord& record) {
    SyncTask task;
    task.isDirectory = record[0] != 0;
    bool terminated = false;
    for (std::size_t i = 0; i < SyncTask::PathUnits; ++i) {
        // Little-endian: low byte first, as encodeTaskRecord wrote it.
        const char16_t unit = static_cast<char16_t>(record[1 + 2 * i] | (record[2 + 2 * i] << 8));
        if (unit == u'\0') {
            terminated = true;
            break;
        }
        task.path[i] = unit;
    }
    if (!terminated) return std::nullopt;
    task.kind = record[TaskRecordSize - 1];
    return task;
}

}  // namespace skyfold
