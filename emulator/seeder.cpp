/*
 * Fills a user's library store and object store, either from a folder on disk or with generated
 * demo files, inside one store transaction. seedFromFolder sends the folders named kBookshelfName
 * and kLibraryName into the user's existing top folders of those names, and puts every other entry
 * under the library folder. seedTree recurses through folders in path order. Existing folders are
 * reused and items already present by name are left alone. SeedResult counts new folders and files
 * and lists each skipped entry with its reason.
 */
#include "emulator/seeder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "emulator/demo_files.h"
#include "emulator/library_setup.h"

namespace skyfold::emulator {
namespace {

// Groups the many inserts of a seed into one transaction. What was added before a failure is
// kept: every record's object is stored before the record is made.
class Transaction {
public:
    explicit Transaction(LibraryStore& store) : store_(store) { store_.begin(); }
    // The commit runs on every exit, including while an exception unwinds. A failing commit is
    // swallowed, because a destructor that throws during unwinding would call std::terminate.
    ~Transaction() {
        try {
            store_.commit();
        } catch (...) {
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

private:
    LibraryStore& store_;
};

// Looks up a named folder directly under kTopLevelId. When it is missing the seed throws before
// adding anything, since both callers fetch both top folders first.
std::string topFolderId(LibraryStore& store, const std::string& userId, const char* name) {
    auto folder = store.findChildByName(userId, kTopLevelId, name);
    if (!folder) throw std::runtime_error(std::string("the user has no folder ") + name);
    return folder->cloudId;
}

std::string folderFor(LibraryStore& store, const std::string& userId, const std::string& parentId,
                      const std::string& name, SeedResult& result) {
    // An existing item of that name is reused only when it is a folder (fileType 0);
    // result.folders counts only folders added here.
    if (auto existing = store.findChildByName(userId, parentId, name); existing && existing->fileType == 0) {
        return existing->cloudId;
    }
    ++result.folders;
    return addFolder(store, userId, parentId, name);
}

void addContent(LibraryStore& store, const ObjectStore& objects, const std::string& userId, const std::string& parentId,
                const std::string& name, const ContentSource& source, SeedResult& result) {
    // Any existing item of that name, file or folder, makes this a no-op that is neither counted
    // nor listed as skipped.
    if (store.findChildByName(userId, parentId, name)) return;  // seeded before
    addFile(store, objects, userId, parentId, name, source);
    ++result.files;
}

void addBytes(LibraryStore& store, const ObjectStore& objects, const std::string& userId, const std::string& parentId,
              const std::string& name, const std::string& bytes, SeedResult& result) {
    // The source hands the whole buffer to the sink in one call and returns the sink's answer.
    addContent(
        store, objects, userId, parentId, name, [&](const auto& sink) { return sink(bytes.data(), bytes.size()); },
        result);
}

// Streams a regular file without following a link.
bool streamFile(const std::filesystem::path& path, const std::function<bool(const char*, std::size_t)>& sink) {
    // O_NOFOLLOW makes open fail on a link, even one put in place after the caller's
    // symlink_status check.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<char> buffer(1 << 20);
    bool ok = true;
    for (;;) {
        // Each read fills at most 1 MiB, so a 2.5 MiB file usually reaches the sink as 1, 1 and
        // 0.5 MiB. EINTR is retried, an error ends with false, and 0 means end of file.
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        // A sink that returns false stops the stream and makes the result false.
        if (!sink(buffer.data(), static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    return ok;
}

void seedTree(LibraryStore& store, const ObjectStore& objects, const std::string& userId,
              const std::filesystem::path& folder, const std::string& parentId, SeedResult& result) {
    std::vector<std::filesystem::directory_entry> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) entries.push_back(entry);
    // Sorting by path gives the same order of inserts and of result.skipped on every run, whatever
    // order the directory lists.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (auto problem = itemNameProblem(name); !problem.empty()) {
            result.skipped.push_back(entry.path().string() + ": " + problem);
            continue;
        }
        // symlink_status does not follow links, so a link falls to the last branch and is skipped.
        const auto status = entry.symlink_status();
        if (std::filesystem::is_directory(status)) {
            seedTree(store, objects, userId, entry.path(), folderFor(store, userId, parentId, name, result), result);
        } else if (std::filesystem::is_regular_file(status)) {
            addContent(
                store, objects, userId, parentId, name,
                [&](const auto& sink) { return streamFile(entry.path(), sink); }, result);
        } else {
            result.skipped.push_back(entry.path().string() + ": not a regular file or folder");
        }
    }
}

}  // namespace

SeedResult seedFromFolder(LibraryStore& store, const ObjectStore& objects, const std::string& userId,
                          const std::filesystem::path& folder) {
    // is_directory follows a link here; the throw comes before the transaction begins.
    if (!std::filesystem::is_directory(folder)) throw std::runtime_error(folder.string() + " is not a folder");
    SeedResult result;
    // Started before the top folders are looked up, so a throw from topFolderId still runs the
    // commit, with nothing added.
    Transaction transaction(store);
    const std::string library = topFolderId(store, userId, kLibraryName);
    const std::string bookshelf = topFolderId(store, userId, kBookshelfName);
    std::vector<std::filesystem::directory_entry> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) entries.push_back(entry);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        const bool top = name == kBookshelfName || name == kLibraryName;
        // A top-level entry with one of the two top names that is not a folder is ignored here and
        // by the second loop.
        if (top && std::filesystem::is_directory(entry.symlink_status())) {
            // Its contents go straight into the user's existing top folder, with no new folder of
            // that name.
            seedTree(store, objects, userId, entry.path(), name == kBookshelfName ? bookshelf : library, result);
        }
    }
    // Everything else goes below the library folder.
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name == kBookshelfName || name == kLibraryName) continue;
        if (auto problem = itemNameProblem(name); !problem.empty()) {
            result.skipped.push_back(entry.path().string() + ": " + problem);
            continue;
        }
        const auto status = entry.symlink_status();
        if (std::filesystem::is_directory(status)) {
            // Any other folder becomes a folder of the same name under the library folder, made or
            // reused by folderFor.
            seedTree(store, objects, userId, entry.path(), folderFor(store, userId, library, name, result), result);
        } else if (std::filesystem::is_regular_file(status)) {
            addContent(
                store, objects, userId, library, name, [&](const auto& sink) { return streamFile(entry.path(), sink); },
                result);
        } else {
            result.skipped.push_back(entry.path().string() + ": not a regular file or folder");
        }
    }
    return result;
}

// Adds a fixed set of generated files: four on the bookshelf, the rest under the library and two
// subfolders of it. Items already there by name are kept.
SeedResult seedDemo(LibraryStore& store, const ObjectStore& objects, const std::string& userId) {
    SeedResult result;
    Transaction transaction(store);
    const std::string shelf = topFolderId(store, userId, kBookshelfName);
    const std::string library = topFolderId(store, userId, kLibraryName);
    {
        addBytes(store, objects, userId, shelf, "三体.epub",
                 demoEpub("三体", "刘慈欣", "汪淼觉得，来找他的这四个人是一个奇怪的组合。"), result);
        addBytes(store, objects, userId, shelf, "Pride and Prejudice.epub",
                 demoEpub("Pride and Prejudice", "Jane Austen",
                          "It is a truth universally acknowledged, that a single man in possession of a good fortune, "
                          "must be in want of a wife."),
                 result);
        addBytes(store, objects, userId, shelf, "Rust 编程入门.pdf",
                 demoPdf("Rust Programming: A First Look", "Ownership, borrowing and lifetimes in 30 pages."), result);
        addBytes(store, objects, userId, shelf, "Annual Report 2025.pdf",
                 demoPdf("Annual Report 2025", "Revenue grew 12% year over year."), result);

        const std::string notes = folderFor(store, userId, library, "工作笔记", result);
        addBytes(store, objects, userId, notes, "会议记录 2026-03.docx",
                 demoDocx("会议记录：确定第二季度的发布计划，并安排同步盘的测试。"), result);
        addBytes(store, objects, userId, notes, "todo.txt",
                 demoText("To do", "- renew the domain\n- review the sync client\n- 买牛奶"), result);
        const std::string pictures = folderFor(store, userId, library, "Pictures", result);
        addBytes(store, objects, userId, pictures, "sunset.png", demoPng(320, 200, 1), result);
        addBytes(store, objects, userId, pictures, "diagram.png", demoPng(256, 256, 4), result);
        addBytes(store, objects, userId, library, "readme.txt",
                 demoText("Welcome to the demo library",
                          "These files live in the local skyfold-cloud service. Open them, add your own to "
                          "我的书架 or 我的文库, rename or delete them: every change goes to the service."),
                 result);
    }
    return result;
}

}  // namespace skyfold::emulator
