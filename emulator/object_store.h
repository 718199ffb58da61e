// Object bytes as files in <data>/objects, one file per object name. Objects are written to
// a hidden temporary file and renamed into place when complete, so a reader never sees half
// an object and a failed upload leaves the old one intact. Names are checked before any
// path is formed from them. Thread-safe (the file system is the only state).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace skyfold::emulator {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool isValidUtf8(std::string_view text);

// Why an object name is refused, or empty when it is acceptable: non-empty, at most 255
// bytes, valid UTF-8, no "/", no "\\", no "..", no control characters, not starting with ".".
std::string objectNameProblem(std::string_view name);

// An open file being written; the destructor removes it unless commit() moved it into place.
class ObjectWriter {
public:
    ObjectWriter(std::filesystem::path tempPath, std::filesystem::path finalPath, int fd);
    ~ObjectWriter();
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;
    bool write(const char* data, std::size_t size);  // false on a write error
    std::int64_t written() const { return written_; }
    bool commit();                                          // renames the file into place; false on failure
    bool commitAs(const std::filesystem::path& finalPath);  // the same, to another place

private:
    std::filesystem::path tempPath_;
    std::filesystem::path finalPath_;
    int fd_;
    std::int64_t written_ = 0;
    bool committed_ = false;
};

class ObjectStore {
public:
    // Creates the folder (mode 0700) when missing; throws std::filesystem::filesystem_error.
    explicit ObjectStore(std::filesystem::path folder);

    // The path of an existing object, nullopt when the name is invalid or nothing is stored.
    std::optional<std::filesystem::path> find(std::string_view name) const;
    std::optional<std::int64_t> size(std::string_view name) const;
    // A writer for the object; nullptr when the name is invalid or the file cannot be created.
    std::unique_ptr<ObjectWriter> create(std::string_view name) const;
    // Removes the temporary files of uploads that ended with a crash: those last changed more
    // than `age` ago (younger ones may belong to a transfer still running in another
    // process). Returns how many were removed; never throws.
    int removeAbandonedUploads(std::chrono::seconds age) const;
    // Where an object of this (valid) name lives.
    std::filesystem::path pathOf(std::string_view name) const { return folder_ / std::string(name); }

private:
    std::filesystem::path folder_;
};

}  // namespace skyfold::emulator
