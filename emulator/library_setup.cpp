#include "emulator/library_setup.h"

#include <stdexcept>

#include "emulator/cloud_server.h"
#include "emulator/digest.h"

namespace skyfold::emulator {
namespace {

void checkParent(LibraryStore& store, const std::string& userId, const std::string& parentId) {
    if (parentId == kTopLevelId) return;
    const auto parent = store.findRecord(parentId);
    if (!parent || parent->userId != userId || parent->status != 0 || parent->fileType != 0) {
        throw std::invalid_argument("no folder with cloud id \"" + parentId + "\" for user \"" + userId + "\"");
    }
}

void checkItemName(std::string_view name) {
    if (auto problem = itemNameProblem(name); !problem.empty()) throw std::invalid_argument(problem);
}

}  // namespace

std::string itemNameProblem(std::string_view name) {
    if (name.empty()) return "the name is empty";
    if (name == "." || name == "..") return "the name \"" + std::string(name) + "\" is not allowed";
    if (name.size() > 255) return "the name is longer than 255 bytes";
    for (unsigned char c : name) {
        if (c == '/') return "the name contains \"/\"";
        if (c < 0x20 || c == 0x7F) return "the name contains a control character";
    }
    if (!isValidUtf8(name)) return "the name is not valid UTF-8";
    return {};
}

std::string extensionOf(std::string_view name) {
    const auto dot = name.rfind('.');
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
    // Stored under a provisional name first: the final one needs the content's MD5.
    auto writer = objects.create("incoming-" + randomHex(8));
    if (!writer) throw std::runtime_error("cannot create an object file");
    Md5Stream md5;
    const bool ok = content([&](const char* data, std::size_t size) {
        md5.update(data, size);
        return writer->write(data, size);
    });
    if (!ok) throw std::runtime_error("cannot read or store the content of \"" + name + "\"");
    const std::int64_t now = nowMs();
    const std::string hash = md5.finishHex();
    std::string objectName = hash + "_" + std::to_string(now) + extension;
    if (!objectNameProblem(objectName).empty()) objectName = hash + "_" + std::to_string(now);
    if (!writer->commitAs(objects.pathOf(objectName)))
        throw std::runtime_error("cannot store the object " + objectName);

    LibraryRecord r;
    r.userId = userId;
    r.parentFolderId = parentId;
    r.name = name;
    r.fileType = 1;
    r.fileSize = writer->written();
    r.extension = extension;
    r.fileUrl = objectName;
    r.fileUrlDir = "attachment";
    r.fileMd5 = hash;
    r.createTime = r.lastModified = now;
    AddedFile added{store.insertRecord(r), objectName, r.fileSize};
    return added;
}

}  // namespace skyfold::emulator
