/*
 * Builds the filter test fixture. Sandbox confines the process to a fresh temp folder by pointing
 * HOME, XDG_* and TMPDIR into it, and registers a sync root there. TestProvider connects to that
 * root with a callback table of template instantiations; each one forwards its own callback type
 * through ProviderAccess into handle(). handle records every callback into events_ under mu_ and
 * signals changed_, which lets waitFor and entryResults block until enough callbacks have arrived.
 * Unless silent, it then answers listings from listings_ and data from contents_. Data is staged
 * to a file and sent in chunks by chained ReadFileEx completions, each sending one TRANSFER_DATA
 * and queuing the next read.
 */
#include "filter/tests/filter_fixture.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include "platform/sync_root_registry.h"
#include "platform/text.h"

namespace skyfold::testing {

Sandbox::Sandbox() {
    char pattern[] = "/tmp/skyfold-filter-XXXXXX";
    // The constructor throws rather than leaving a half-made sandbox with no folder.
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    ::setenv("TMPDIR", dir_.c_str(), 1);
    root_ = dir_ / "BrivonDrive";
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(dir_ / "data");
    // The id joins a fixed prefix, the user id and the unique mkdtemp folder name; for example,
    // uid 1000 and folder skyfold-filter-ab12Cd give
    // "TestStorageProvider!1000!skyfold-filter-ab12Cd".
    id_ = L"TestStorageProvider!" + std::to_wstring(::getuid()) + L"!" + utf8ToWide(dir_.filename().string());
    SyncRootRecord record;
    record.id = id_;
    record.path = root_;
    record.displayNameResource = L"Lumo云同步盘";
    record.hydrationPolicy = SyncRootPolicy::HydrationFull;
    record.populationPolicy = SyncRootPolicy::PopulationFull;
    record.hardlinkPolicy = SyncRootPolicy::HardlinkNone;
    record.version = L"1.0.0";
    // Any failure to register is turned into an exception, so a constructed Sandbox always has its
    // root registered.
    if (!registerSyncRoot(record)) throw std::runtime_error("registerSyncRoot failed");
}

// Unregisters first, then checks the root. A stat failing with ENOTCONN is how a FUSE mount whose
// server is gone shows itself, so it is lazily detached before remove_all walks the folder. The
// error_code keeps a failed removal from throwing in a destructor.
Sandbox::~Sandbox() {
    unregisterSyncRoot(id_);
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0 && errno == ENOTCONN) ::umount2(root_.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::wstring identityText(const void* identity, std::uint32_t length) {
    if (identity == nullptr) return L"<none>";
    std::wstring text = decodeUtf16le(identity, length / 2);
    auto nul = text.find(L'\0');
    return nul == std::wstring::npos ? text : text.substr(0, nul);
}

// Two zero bytes make one UTF-16 NUL unit; L"ab" becomes 6 bytes.
std::string identityBytes(const std::wstring& id) {
    std::string bytes = encodeUtf16le(id);
    bytes.push_back('\0');
    bytes.push_back('\0');
    return bytes;
}

// Each byte is the low 8 bits of one mt19937 output, so the same seed and length always give the
// same string.
std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

// ---- the provider ----

namespace {


// The callbacks of one type, so the type is known from the function that runs.
template <CF_CALLBACK_TYPE Type>
void typed(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params);

// State for one FETCH_DATA answer that spans several chained reads. It is heap-allocated, and
// hEvent points back at it. start is the next file offset to send, remaining the bytes still owed,
// and buffer is reused for every chunk. It is freed when the chain ends or a read cannot be
// queued.
struct ChunkRead {
    OVERLAPPED overlapped;
    TestProvider* provider = nullptr;
    CF_CONNECTION_KEY connection = 0;
    CF_TRANSFER_KEY transfer = 0;
    FileHandle file;
    std::int64_t start = 0, remaining = 0, fileSize = 0;
    std::vector<char> buffer;
    std::thread::id thread;
};

}  // namespace

// A friend of TestProvider, so the free callback functions and the completion routine can reach
// handle() and completionsOnCallbackThread_. CallbackContext is the this pointer given to
// CfConnectSyncRoot.
struct ProviderAccess {
    static void dispatch(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params, CF_CALLBACK_TYPE type) {
        auto* p = static_cast<TestProvider*>(info->CallbackContext);
        p->handle(*info, *params, type);
    }
    static void chunkDone(std::uint32_t error, std::uint32_t bytes, OVERLAPPED* overlapped);
};

namespace {
// Each instantiation is a distinct function, so the callback type is known from which function the
// table called, not read from the parameters.
template <CF_CALLBACK_TYPE Type>
void typed(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params) {
    ProviderAccess::dispatch(info, params, Type);
}

// Thirteen callback types, closed by the END marker that ends the table.
std::vector<CF_CALLBACK_REGISTRATION> makeTable() {
    return {
        {CF_CALLBACK_TYPE_FETCH_DATA, typed<CF_CALLBACK_TYPE_FETCH_DATA>},
        {CF_CALLBACK_TYPE_VALIDATE_DATA, typed<CF_CALLBACK_TYPE_VALIDATE_DATA>},
        {CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, typed<CF_CALLBACK_TYPE_CANCEL_FETCH_DATA>},
        {CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS, typed<CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS>},
        {CF_CALLBACK_TYPE_CANCEL_FETCH_PLACEHOLDERS, typed<CF_CALLBACK_TYPE_CANCEL_FETCH_PLACEHOLDERS>},
        {CF_CALLBACK_TYPE_NOTIFY_FILE_OPEN_COMPLETION, typed<CF_CALLBACK_TYPE_NOTIFY_FILE_OPEN_COMPLETION>},
        {CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION, typed<CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION>},
        {CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE, typed<CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE>},
        {CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE_COMPLETION, typed<CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE_COMPLETION>},
        {CF_CALLBACK_TYPE_NOTIFY_DELETE, typed<CF_CALLBACK_TYPE_NOTIFY_DELETE>},
        {CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION, typed<CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION>},
        {CF_CALLBACK_TYPE_NOTIFY_RENAME, typed<CF_CALLBACK_TYPE_NOTIFY_RENAME>},
        {CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION, typed<CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION>},
        CF_CALLBACK_REGISTRATION_END,
    };
}
}  // namespace

// The staging folder must exist before serveData writes staged content into it.
TestProvider::TestProvider(std::filesystem::path stagingDir) : staging_(std::move(stagingDir)) {
    std::filesystem::create_directories(staging_);
}

// disconnect() returns at once when not connected, so destroying a provider that never connected
// is harmless.
TestProvider::~TestProvider() { disconnect(); }

void TestProvider::addItem(const std::wstring& folderId, Item item) {
    std::lock_guard lock(mu_);
    // Only files get content, keyed by id for serveData; a repeated id overwrites the earlier
    // content, while a repeated name is appended twice to the listing.
    if (!item.folder) contents_[item.id] = item.content;
    listings_[folderId].push_back(std::move(item));
}

HRESULT TestProvider::connect(const std::filesystem::path& root) {
    // Function-local static: the table is built once and outlives every connection that was handed
    // its data pointer. The flags request process info and full paths, which record() reads.
    static const std::vector<CF_CALLBACK_REGISTRATION> table = makeTable();
    HRESULT hr = CfConnectSyncRoot(utf8ToWide(root.string()).c_str(), table.data(), this,
                                   CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO | CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH, &key_);
    connected_ = hr == S_OK;
    return hr;
}

HRESULT TestProvider::disconnect() {
    if (!connected_) return S_OK;
    // The flag is cleared before the call, so a second disconnect returns S_OK without calling
    // again.
    connected_ = false;
    return CfDisconnectSyncRoot(key_);
}

std::vector<Event> TestProvider::events() const {
    std::lock_guard lock(mu_);
    return events_;
}

std::size_t TestProvider::count(CF_CALLBACK_TYPE type) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.type == type;
    return n;
}

// The deadline is fixed up front, and the predicate recounts on every wakeup; record() signals
// changed_. On timeout the returned count may be below n.
std::size_t TestProvider::waitFor(CF_CALLBACK_TYPE type, std::size_t n, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mu_);
    auto counted = [&] {
        std::size_t c = 0;
        for (const auto& e : events_) c += e.type == type;
        return c;
    };
    changed_.wait_until(lock, deadline, [&] { return counted() >= n; });
    return counted();
}

CF_TRANSFER_KEY TestProvider::lastTransferKey(CF_CALLBACK_TYPE type) const {
    std::lock_guard lock(mu_);
    // Scans newest first, so the most recent event of that type wins.
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
        if (it->type == type) return it->transferKey;
    }
    return 0;
}

void TestProvider::clearEvents() {
    std::lock_guard lock(mu_);
    events_.clear();
}

std::vector<HRESULT> TestProvider::entryResults(std::size_t n) const {
    std::unique_lock lock(mu_);
    // Waits up to ten seconds for the n-th listing to finish, then returns the latest listing's
    // results whether or not the wait succeeded.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return listingsAnswered_ >= n; });
    return entryResults_;
}

void TestProvider::record(const CF_CALLBACK_INFO& info, CF_CALLBACK_TYPE type, std::int64_t offset, std::int64_t length,
                          const wchar_t* other) {
    // The event is built before taking mu_, so only the push and the notify hold the lock.
    Event e;
    e.type = type;
    // Null volume or path pieces count as empty; the result is the full path, e.g. the root's own
    // path for a root listing.
    e.path = std::wstring(info.VolumeDosName ? info.VolumeDosName : L"") + (info.NormalizedPath ? info.NormalizedPath : L"");
    e.identity = identityText(info.FileIdentity, info.FileIdentityLength);
    e.offset = offset;
    e.length = length;
    e.otherPath = other ? other : L"";
    // Process fields stay 0 and empty when the callback carries no process info.
    if (info.ProcessInfo) {
        e.processId = info.ProcessInfo->ProcessId;
        e.imagePath = info.ProcessInfo->ImagePath ? info.ProcessInfo->ImagePath : L"";
    }
    e.thread = std::this_thread::get_id();
    e.transferKey = info.TransferKey;
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    changed_.notify_all();
}

void TestProvider::handle(const CF_CALLBACK_INFO& info, const CF_CALLBACK_PARAMETERS& params, CF_CALLBACK_TYPE type) {
    // Decoded once per callback, so each handler can use the identity text.
    std::wstring id = identityText(info.FileIdentity, info.FileIdentityLength);
    switch (type) {
        case CF_CALLBACK_TYPE_FETCH_DATA:
            record(info, type, params.FetchData.RequiredFileOffset, params.FetchData.RequiredLength, nullptr);
            if (!silent) serveData(info, params, id);
            return;
        case CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS:
            record(info, type, 0, 0, nullptr);
            if (!silent) serveListing(info, id == L"<none>" ? L"0" : id);
            return;
        case CF_CALLBACK_TYPE_CANCEL_FETCH_DATA:
            record(info, type, params.Cancel.FileOffset, params.Cancel.Length, nullptr);
            return;
        case CF_CALLBACK_TYPE_NOTIFY_DELETE:
        // Delete and rename share one acknowledgement path; only rename records its target path.
        case CF_CALLBACK_TYPE_NOTIFY_RENAME: {
            const bool del = type == CF_CALLBACK_TYPE_NOTIFY_DELETE;
            record(info, type, 0, 0, del ? nullptr : params.Rename.TargetPath);
            CF_OPERATION_INFO op;
            op.Type = del ? CF_OPERATION_TYPE_ACK_DELETE : CF_OPERATION_TYPE_ACK_RENAME;
            op.ConnectionKey = info.ConnectionKey;
            op.TransferKey = info.TransferKey;
            CF_OPERATION_PARAMETERS p;
            NTSTATUS status = (del ? refuseDelete.load() : refuseRename.load()) ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
            // Both members are set to the same status, so it is present whichever one the
            // operation type reads. When silent, the event is recorded but no ack is sent.
            p.AckDelete.CompletionStatus = status;
            p.AckRename.CompletionStatus = status;
            if (!silent) CfExecute(&op, &p);
            return;
        }
        case CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION:
            record(info, type, 0, 0, params.RenameCompletion.SourcePath);
            return;
        default:
            record(info, type, 0, 0, nullptr);
            return;
    }
}

void TestProvider::serveListing(const CF_CALLBACK_INFO& info, const std::wstring& id) {
    std::vector<Item> items;
    std::vector<std::wstring> bad;
    {
        // Items and bad names are copied under mu_, then mu_ is released before the filesystem
        // calls and CfExecute.
        std::lock_guard lock(mu_);
        auto it = listings_.find(id);
        if (it != listings_.end()) items = it->second;
        bad = badNames;
    }
    // As the real provider does, look at what exists locally first (from inside the callback,
    // with the calls that read the store directly).
    const std::filesystem::path folder(wideToUtf8(std::wstring(info.VolumeDosName) + info.NormalizedPath));
    // Each item already present locally is opened with no access rights and backup semantics,
    // which folders need, and its basic placeholder info is read; the results are not used.
    for (const auto& item : items) {
        std::filesystem::path local = folder / wideToUtf8(item.name);
        struct stat st {};
        if (statSyncRootItem(local, &st) == 0) {
            FileHandle h = FileHandle::open(local, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                                            FILE_FLAG_BACKUP_SEMANTICS);
            char buffer[32] = {};
            if (h.valid()) CfGetPlaceholderInfo(h, CF_PLACEHOLDER_INFO_BASIC, buffer, sizeof buffer, nullptr);
        }
    }
    std::vector<std::string> identities;
    std::vector<std::wstring> names;
    for (const auto& item : items) {
        identities.push_back(identityBytes(item.id));
        names.push_back(item.name);
    }
    // All bad names share one identity and follow the real items, which the index checks below
    // depend on.
    for (const auto& name : bad) {
        identities.push_back(identityBytes(L"bad-name-item"));
        names.push_back(name);
    }
    std::vector<CF_PLACEHOLDER_CREATE_INFO> entries(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto& e = entries[i];
        e.RelativeFileName = names[i].c_str();
        // An index at or past items.size() is a bad-name entry, sent as an empty file. Files are
        // marked in sync, folders are not.
        bool folder = i < items.size() && items[i].folder;
        e.FsMetadata.BasicInfo.FileAttributes = folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
        e.FsMetadata.FileSize = folder || i >= items.size() ? 0 : static_cast<std::int64_t>(items[i].content.size());
        e.FileIdentity = identities[i].data();
        e.FileIdentityLength = static_cast<std::uint32_t>(identities[i].size());
        e.Flags = folder ? CF_PLACEHOLDER_CREATE_FLAG_NONE : CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    }
    CF_OPERATION_INFO op;
    op.Type = CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS;
    op.ConnectionKey = info.ConnectionKey;
    op.TransferKey = info.TransferKey;
    CF_OPERATION_PARAMETERS p;
    // DISABLE_ON_DEMAND_POPULATION marks the folder as populated, and total equals count, so the
    // whole listing goes in one transfer. An empty listing passes a null array.
    p.TransferPlaceholders.Flags = CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION;
    p.TransferPlaceholders.PlaceholderTotalCount = static_cast<std::int64_t>(entries.size());
    p.TransferPlaceholders.PlaceholderCount = static_cast<std::uint32_t>(entries.size());
    p.TransferPlaceholders.PlaceholderArray = entries.empty() ? nullptr : entries.data();
    CfExecute(&op, &p);
    // CfExecute fills each entry's Result; these are copied, then the answered count rises and
    // waiters wake.
    std::lock_guard lock(mu_);
    entryResults_.clear();
    for (const auto& e : entries) entryResults_.push_back(e.Result);
    ++listingsAnswered_;
    changed_.notify_all();
}

void TestProvider::serveData(const CF_CALLBACK_INFO& info, const CF_CALLBACK_PARAMETERS& params, const std::wstring& id) {
    if (int delay = dataDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    const std::int64_t offset = params.FetchData.RequiredFileOffset, length = params.FetchData.RequiredLength;
    // A failed fetch gets one failing TRANSFER_DATA for the whole requested range, with no buffer.
    if (failData) {
        CF_OPERATION_INFO op;
        op.Type = CF_OPERATION_TYPE_TRANSFER_DATA;
        op.ConnectionKey = info.ConnectionKey;
        op.TransferKey = info.TransferKey;
        CF_OPERATION_PARAMETERS p;
        p.TransferData.CompletionStatus = STATUS_UNSUCCESSFUL;
        p.TransferData.Offset = offset;
        p.TransferData.Length = length;
        CfExecute(&op, &p);
        return;
    }
    // As the real provider does: stage the content in a file and hand it over in chunks read
    // with ReadFileEx, whose completions run on this thread after the callback returns.
    std::string content;
    {
        std::lock_guard lock(mu_);
        // operator[] inserts an empty string for an unknown id, so such a file is served as empty.
        content = contents_[id];
    }
    // The atomic counter gives each fetch its own staging name. The file is opened with
    // FILE_SHARE_DELETE before its name is removed, and later reads go through the open handle.
    std::filesystem::path stagingFile = staging_ / ("stage-" + std::to_string(stagingCounter_.fetch_add(1)));
    std::ofstream(stagingFile, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    auto* chunk = new ChunkRead();
    chunk->overlapped.hEvent = chunk;
    chunk->provider = this;
    chunk->connection = info.ConnectionKey;
    chunk->transfer = info.TransferKey;
    chunk->file = FileHandle::open(stagingFile, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED);
    std::filesystem::remove(stagingFile);
    chunk->start = offset;
    chunk->remaining = length;
    chunk->fileSize = info.FileSize;
    // One buffer of min(length, chunkSize). For example, 1,000,000 bytes at the default 409600 go
    // out as 409600, 409600, then 180800.
    chunk->buffer.resize(static_cast<std::size_t>(std::min<std::int64_t>(length, chunkSize.load())));
    chunk->thread = std::this_thread::get_id();
    // The 64-bit offset is split into low and high 32-bit halves.
    chunk->overlapped.Offset = static_cast<std::uint32_t>(offset);
    chunk->overlapped.OffsetHigh = static_cast<std::uint32_t>(static_cast<std::uint64_t>(offset) >> 32);
    // A nonzero result means the read was not queued, so the chunk is freed here; otherwise
    // chunkDone owns it.
    if (ReadFileEx(chunk->file, chunk->buffer.data(), static_cast<std::uint32_t>(chunk->buffer.size()), &chunk->overlapped,
                   &ProviderAccess::chunkDone) != 0) {
        delete chunk;
    }
}

// Clears the flag if any completion runs off the callback thread. A failed read reports the length
// it asked for, with failure status and no buffer, and the chain continues. A successful read
// sends the bytes read. Progress is reported as start plus length out of fileSize. The chain ends,
// freeing the chunk, when nothing remains or a read returns zero bytes, as happens when the staged
// content is shorter than requested.
void ProviderAccess::chunkDone(std::uint32_t error, std::uint32_t bytes, OVERLAPPED* overlapped) {
    auto* c = static_cast<ChunkRead*>(overlapped->hEvent);
    if (std::this_thread::get_id() != c->thread) c->provider->completionsOnCallbackThread_ = false;
    std::int64_t length = error ? std::min<std::int64_t>(c->remaining, c->buffer.size()) : bytes;
    CfReportProviderProgress(c->connection, c->transfer, c->fileSize, c->start + length);
    CF_OPERATION_INFO op;
    op.Type = CF_OPERATION_TYPE_TRANSFER_DATA;
    op.ConnectionKey = c->connection;
    op.TransferKey = c->transfer;
    CF_OPERATION_PARAMETERS p;
    p.TransferData.CompletionStatus = error ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    p.TransferData.Buffer = error ? nullptr : c->buffer.data();
    p.TransferData.Offset = c->start;
    p.TransferData.Length = length;
    CfExecute(&op, &p);
    c->start += length;
    c->remaining -= length;
    if (c->remaining <= 0 || length == 0) {
        delete c;
        return;
    }
    c->overlapped.Offset = static_cast<std::uint32_t>(c->start);
    c->overlapped.OffsetHigh = static_cast<std::uint32_t>(static_cast<std::uint64_t>(c->start) >> 32);
    // The next read asks for at most one buffer; if it cannot be queued, the chunk is freed.
    auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(c->remaining, c->buffer.size()));
    if (ReadFileEx(c->file, c->buffer.data(), n, &c->overlapped, &ProviderAccess::chunkDone) != 0) delete c;
}

}  // namespace skyfold::testing
