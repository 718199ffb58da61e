#include "sync/directory_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/console.h"
#include "platform/text.h"
#include "core/wide_path.h"

namespace skyfold {
namespace {

constexpr std::uint32_t WatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                    IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
constexpr std::size_t ReadBufferSize = 64 * 1024;

}  // namespace

DirectoryWatcher::DirectoryWatcher() = default;

DirectoryWatcher::~DirectoryWatcher() {
    cancel();
    if (reader_.joinable()) reader_.join();
    if (inotifyFd_ >= 0) ::close(inotifyFd_);
    if (cancelFd_ >= 0) ::close(cancelFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void DirectoryWatcher::Initialize(const std::wstring& folder, Callback callback) {
    if (reader_.joinable()) throw std::logic_error("watcher already reading");
    root_ = std::filesystem::path(folder).lexically_normal();
    if (root_.has_filename() == false && root_.has_parent_path()) root_ = root_.parent_path();
    callback_ = std::move(callback);
    if (inotifyFd_ < 0) {
        inotifyFd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (inotifyFd_ < 0) throw WatcherError("inotify_init1", hresultFromErrno(errno));
    }
    if (cancelFd_ < 0) {
        cancelFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (cancelFd_ < 0) throw WatcherError("eventfd", hresultFromErrno(errno));
    }
    if (wakeFd_ < 0) {
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd_ < 0) throw WatcherError("eventfd", hresultFromErrno(errno));
    }
    const int wd = ::inotify_add_watch(inotifyFd_, root_.c_str(), WatchMask);
    if (wd < 0) throw WatcherError("inotify_add_watch " + root_.string(), hresultFromErrno(errno));
    {
        std::lock_guard<std::mutex> lock(watchMu_);
        watches_[wd] = root_;
    }
    addTree(root_);
}

void DirectoryWatcher::addOne(const std::filesystem::path& folder) {
    const int wd = ::inotify_add_watch(inotifyFd_, folder.c_str(), WatchMask);
    if (wd < 0) return;  // gone meanwhile, or not a folder
    std::lock_guard<std::mutex> lock(watchMu_);
    watches_[wd] = folder;  // the same folder moved keeps its wd: the path is updated
}

void DirectoryWatcher::addTree(const std::filesystem::path& folder, std::vector<FileChangeInfo>* content) {
    addOne(folder);
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::none, ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code statEc;
        if (it->is_directory(statEc) && !it->is_symlink(statEc)) addOne(it->path());
        if (content) content->push_back(FileChangeInfo{FILE_ACTION_ADDED, utf8ToWide(it->path().string())});
    }
}

void DirectoryWatcher::forgetTree(const std::filesystem::path& folder) {
    std::lock_guard<std::mutex> lock(watchMu_);
    for (auto it = watches_.begin(); it != watches_.end();) {
        if (isSameOrBelow(folder, it->second)) {
            ::inotify_rm_watch(inotifyFd_, it->first);
            it = watches_.erase(it);
        } else {
            ++it;
        }
    }
}

void DirectoryWatcher::watchFolder(const std::filesystem::path& folder) {
    if (wakeFd_ < 0) return;
    const std::filesystem::path normal = folder.lexically_normal();
    if (!isSameOrBelow(root_, normal)) return;
    {
        std::lock_guard<std::mutex> lock(foldersMu_);
        foldersToWatch_.push_back(normal);
    }
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

std::shared_ptr<const DirectoryWatcher::ReadOperation> DirectoryWatcher::ReadChangesAsync() {
    if (inotifyFd_ < 0) throw std::logic_error("watcher not initialised");
    {
        std::lock_guard<std::mutex> lock(currentMu_);
        if (current_ && current_->status() == Status::Running) throw std::logic_error("a read loop is running");
    }
    if (reader_.joinable()) reader_.join();
    // A cancellation aimed at the previous loop must not end this one.
    std::uint64_t drained = 0;
    while (::read(cancelFd_, &drained, sizeof drained) > 0) {
    }
    auto op = std::make_shared<ReadOperation>();
    {
        std::lock_guard<std::mutex> lock(currentMu_);
        current_ = op;
    }
    reader_ = std::thread([this, op] { readLoop(op); });
    return op;
}

bool DirectoryWatcher::cancel() {
    std::lock_guard<std::mutex> lock(currentMu_);
    if (!current_ || current_->status() != Status::Running || cancelFd_ < 0) return false;
    const std::uint64_t one = 1;
    return ::write(cancelFd_, &one, sizeof one) == sizeof one;
}

bool DirectoryWatcher::decode(const char* buffer, std::size_t size, std::vector<FileChangeInfo>& batch) {
    bool lost = false;
    std::size_t offset = 0;
    while (offset + sizeof(inotify_event) <= size) {
        inotify_event event;
        std::memcpy(&event, buffer + offset, sizeof event);
        const char* name = buffer + offset + sizeof(inotify_event);
        offset += sizeof(inotify_event) + event.len;
        if (event.mask & IN_Q_OVERFLOW) {
            lost = true;
            continue;
        }
        std::filesystem::path folder;
        {
            std::lock_guard<std::mutex> lock(watchMu_);
            if (event.mask & IN_IGNORED) {
                watches_.erase(event.wd);
                continue;
            }
            auto it = watches_.find(event.wd);
            if (it == watches_.end()) continue;
            folder = it->second;
        }
        const std::size_t nameLength = event.len ? ::strnlen(name, event.len) : 0;
        const std::filesystem::path full = nameLength ? folder / std::string(name, nameLength) : folder;

        std::uint32_t action = 0;
        if (event.mask & IN_CREATE) action = FILE_ACTION_ADDED;
        else if (event.mask & IN_DELETE) action = FILE_ACTION_REMOVED;
        else if (event.mask & IN_ATTRIB) action = FILE_ACTION_MODIFIED;
        else if (event.mask & IN_MOVED_FROM) action = FILE_ACTION_RENAMED_OLD_NAME;
        else if (event.mask & IN_MOVED_TO) action = FILE_ACTION_RENAMED_NEW_NAME;
        if (action == 0) continue;

        batch.push_back(FileChangeInfo{action, utf8ToWide(full.string())});
        if (event.mask & IN_ISDIR) {
            // What a new folder already holds (moved in whole, or filled before its watch was
            // in place) produced no events: it is reported as added, after the folder itself.
            if (action == FILE_ACTION_ADDED || action == FILE_ACTION_RENAMED_NEW_NAME) addTree(full, &batch);
            if (action == FILE_ACTION_RENAMED_OLD_NAME) forgetTree(full);
        }
    }
    return lost;
}

void DirectoryWatcher::readLoop(std::shared_ptr<ReadOperation> op) {
    std::vector<char> buffer(ReadBufferSize);
    for (;;) {
        pollfd fds[3] = {{cancelFd_, POLLIN, 0}, {inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int ready = ::poll(fds, 3, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            op->error_ = hresultFromErrno(errno);
            op->status_ = Status::Failed;
            return;
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t value = 0;
            while (::read(cancelFd_, &value, sizeof value) > 0) {
            }
            consolePrintf(L"watcher exiting\n");
            op->status_ = Status::Completed;
            return;
        }
        std::vector<FileChangeInfo> batch;
        if (fds[2].revents & POLLIN) {
            std::uint64_t value = 0;
            while (::read(wakeFd_, &value, sizeof value) > 0) {
            }
            std::vector<std::filesystem::path> folders;
            {
                std::lock_guard<std::mutex> lock(foldersMu_);
                folders.swap(foldersToWatch_);
            }
            for (const auto& folder : folders) addTree(folder, &batch);
        }
        ssize_t n = 0;
        if (fds[1].revents & POLLIN) n = ::read(inotifyFd_, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) n = 0;
        }
        if (n < 0) {
            op->error_ = hresultFromErrno(errno);
            op->status_ = Status::Failed;
            return;
        }
        if (n > 0 && decode(buffer.data(), static_cast<std::size_t>(n), batch)) {
            addTree(root_);  // folders made while events were lost need their watches too
            batch.insert(batch.begin(), FileChangeInfo{ChangesLost, utf8ToWide(root_.string())});
        }
        if (batch.empty()) continue;
        try {
            if (callback_) callback_(batch);
        } catch (...) {
            op->error_ = E_FAIL;
            op->status_ = Status::Failed;
            return;
        }
    }
}

}  // namespace skyfold
