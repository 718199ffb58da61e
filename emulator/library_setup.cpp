/*
 * Checks names, parents and item states, then writes to the record store and the object store
 * directly. Records use fileType 0 for a folder and 1 for a file, and status 0 for live and 1 for
 * deleted. Content passes through storeObject, which writes it under a provisional name while
 * computing its MD5, then renames it to its final object name. Checks run before the record is
 * changed, so a refused rename, move or delete leaves the store as it was.
 */
#include "emulator/library_setup.h"

#include <stdexcept>

#include "emulator/cloud_server.h"
#include "emulator/digest.h"

namespace skyfold::emulator {
namespace {

void checkParent(LibraryStore& store, const std::string& userId, const std::string& parentId) {
    // The top-level id has no record of its own. Any other parent must be a live folder owned by
    // the same user.
    if (parentId == kTopLevelId) return;
    const auto parent = store.findRecord(parentId);
    if (!parent || parent->userId != userId || parent->status != 0 || parent->fileType != 0) {
        throw std::invalid_argument("no folder with cloud id \"" + parentId + "\" for user \"" + userId + "\"");
    }
}

void checkItemName(std::string_view name) {
    if (auto problem = itemNameProblem(name); !problem.empty()) throw std::invalid_argument(problem);
}

bool isTopLevelFolder(const LibraryRecord& r) {
    // Only the two reserved names at the top level count. A user's own top-level folder with any
    // other name can still be renamed, moved or deleted.
    return r.parentFolderId == kTopLevelId && r.fileType == 0 && (r.name == kBookshelfName || r.name == kLibraryName);
}

LibraryRecord liveItem(LibraryStore& store, const std::string& cloudId) {
    auto record = store.findRecord(cloudId);
    if (!record || record->status != 0) throw std::invalid_argument("no item with cloud id \"" + cloudId + "\"");
    return *record;
}

// A live item that may change its name, place or existence.
LibraryRecord movableItem(LibraryStore& store, const std::string& cloudId) {
    LibraryRecord record = liveItem(store, cloudId);
    if (isTopLevelFolder(record)) {
        throw std::invalid_argument("the top-level folder \"" + record.name + "\" cannot be renamed, moved or deleted");
    }
    return record;
}

struct StoredObject {
    std::string name;
    std::int64_t size = 0;
    std::string md5;
};

// Stores the content under <md5>_<milliseconds><extension> (without the extension when that
// would not make a valid object name).
StoredObject storeObject(const ObjectStore& objects, const std::string& extension, const std::string& itemName,
                         const ContentSource& content) {
    // Stored under a provisional name first: the final one needs the content's MD5.
    auto writer = objects.create("incoming-" + randomHex(8));
    if (!writer) throw std::runtime_error("cannot create an object file");
    Md5Stream md5;
    // One pass feeds the MD5 and the writer together. A failed write returns false, which stops
    // the source and makes `ok` false.
    const bool ok = content([&](const char* data, std::size_t size) {
        md5.update(data, size);
        return writer->write(data, size);
    });
    if (!ok) throw std::runtime_error("cannot read or store the content of \"" + itemName + "\"");
    const std::string hash = md5.finishHex();
    // The final name is the hex MD5, "_", the current milliseconds, then the extension.
    const std::string stem = hash + "_" + std::to_string(nowMs());
    std::string objectName = stem + extension;
    // When adding the extension gives an invalid object name, the bare stem is used instead.
    if (!objectNameProblem(objectName).empty()) objectName = stem;
    if (!writer->commitAs(objects.pathOf(objectName)))
        throw std::runtime_error("cannot store the object " + objectName);
    // The stored size is the byte count the writer wrote, not a size the caller declared.
    return StoredObject{objectName, writer->written(), hash};
}

}  // namespace

std::string itemNameProblem(std::string_view name) {
    if (name.empty()) return "the name is empty";
    if (name == "." || name == "..") return "the name \"" + std::string(name) + "\" is not allowed";
    // The limit counts bytes, so a name of 100 three-byte UTF-8 characters (300 bytes) is refused.
    if (name.size() > 255) return "the name is longer than 255 bytes";
    // Bytes are checked before UTF-8 validity, so "/" and control characters are reported first.
    for (unsigned char c : name) {
        if (c == '/') return "the name contains \"/\"";
        if (c < 0x20 || c == 0x7F) return "the name contains a control character";
    }
    if (!isValidUtf8(name)) return "the name is not valid UTF-8";
    return {};
}

std::string extensionOf(std::string_view name) {
    const auto dot = name.rfind('.');
    // ".profile" gives "", "a.tar.gz" gives ".gz", and "name." gives ".".
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(name.substr(dot));
}

std::string addFolder(LibraryStore& store, const std::string& userId, const std::string& parentId,
                      const std::string& name) {
    checkItemName(name);
    checkParent(store, userId, parentId);
    LibraryRecord r;
    r.userId = userId;
    r.parentFolderId = parentId;
    r.name = name;
    r.fileType = 0;
    r.createTime = r.lastModified = nowMs();
    return store.insertRecord(r);
}

AddedFile addFile(LibraryStore& store, const ObjectStore& objects, const std::string& userId,
                  const std::string& parentId, const std::string& name, const ContentSource& content) {
    checkItemName(name);
    checkParent(store, userId, parentId);
    const std::string extension = extensionOf(name);
    // The object is stored before the record is inserted.
    const StoredObject object = storeObject(objects, extension, name, content);
    const std::int64_t now = nowMs();
    LibraryRecord r;
    r.userId = userId;
    r.parentFolderId = parentId;
    r.name = name;
    r.fileType = 1;
    r.fileSize = object.size;
    r.extension = extension;
    r.fileUrl = object.name;
    r.fileUrlDir = "attachment";
    r.fileMd5 = object.md5;
    r.createTime = r.lastModified = now;
    AddedFile added{store.insertRecord(r), object.name, r.fileSize};
    return added;
}

LibraryRecord renameItem(LibraryStore& store, const std::string& cloudId, const std::string& name,
                         std::optional<std::int64_t> lastModified) {
    checkItemName(name);
    LibraryRecord record = movableItem(store, cloudId);
    // The stored extension is left unchanged, so renaming "a.epub" to "a.pdf" keeps ".epub" in the
    // record.
    record.name = name;  // as a rename through saveFile: the extension stays as it was saved
    record.lastModified = lastModified.value_or(nowMs());
    store.updateRecord(record);
    return record;
}

LibraryRecord moveItem(LibraryStore& store, const std::string& cloudId, const std::string& parentId,
                       std::optional<std::int64_t> lastModified) {
    LibraryRecord record = movableItem(store, cloudId);
    checkParent(store, record.userId, parentId);
    // isWithin walks up from the target parent. A folder is refused when the target is the folder
    // itself or lies anywhere below it; files skip this check.
    if (record.fileType == 0 && store.isWithin(parentId, record.cloudId)) {
        throw std::invalid_argument("a folder cannot move into itself or below itself");
    }
    record.parentFolderId = parentId;
    record.lastModified = lastModified.value_or(nowMs());
    store.updateRecord(record);
    return record;
}

LibraryRecord deleteItem(LibraryStore& store, const std::string& cloudId, std::optional<std::int64_t> lastModified) {
    LibraryRecord record = movableItem(store, cloudId);
    // The item gets its lastModified before anything else. deleteBelow then stamps every live
    // descendant with that same time.
    record.status = 1;
    record.lastModified = lastModified.value_or(nowMs());
    store.updateRecord(record);
    if (record.fileType == 0) store.deleteBelow(record.cloudId, record.lastModified);
    return record;
}

LibraryRecord replaceContent(LibraryStore& store, const ObjectStore& objects, const std::string& cloudId,
                             const ContentSource& content, std::optional<std::int64_t> lastModified) {
    // liveItem is enough here; top-level folders are still refused, because they are folders.
    LibraryRecord record = liveItem(store, cloudId);
    if (record.fileType == 0) throw std::invalid_argument("\"" + cloudId + "\" is a folder, not a file");
    // The name follows the extension kept in the record, not one derived again from the current
    // name.
    const StoredObject object = storeObject(objects, record.extension, record.name, content);
    record.fileUrl = object.name;
    record.fileSize = object.size;
    record.fileMd5 = object.md5;
    // A record with an empty fileUrlDir gets "attachment", as addFile gives new files.
    if (record.fileUrlDir.empty()) record.fileUrlDir = "attachment";
    record.lastModified = lastModified.value_or(nowMs());
    store.updateRecord(record);
    return record;
}

}  // namespace skyfold::emulator
