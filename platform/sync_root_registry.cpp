/*
 * Keeps a per-user registry of sync roots, one text file per root in <data
 * folder>/brivon/syncroots, named by a percent-escaped form of the root's id. A record is
 * serialised as a marker line followed by key=value lines with escaped values, written through
 * writeFileDurably and parsed back strictly. The register, unregister, find and list calls each
 * store their result in a thread-local HRESULT that lastRegistryError returns, so it must be read
 * on the calling thread. Lookup by path lists every record and compares normalised folders,
 * resolving links only in the query.
 */
#include "platform/sync_root_registry.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/durable_file.h"
#include "platform/known_folders.h"
#include "platform/text.h"

namespace skyfold {
namespace fs = std::filesystem;
namespace {

constexpr std::uint32_t ERROR_INVALID_DATA_CODE = 13;
// Longest escaped id kept as a file name: leaves room below NAME_MAX (255) for the
// temporary name used while replacing a record.
constexpr std::size_t kMaxFileNameLength = 200;
// Records larger than 1 MiB are refused as invalid data while reading, before any parsing.
constexpr std::size_t kMaxRecordBytes = 1 << 20;
constexpr std::string_view kFormatLine = "SkyfoldSyncRoot=1";

// Holds the outcome of the last registry call on this thread; succeed and the fail helpers are its
// only writers.
thread_local HRESULT t_lastError = S_OK;

bool succeed() {
    t_lastError = S_OK;
    return true;
}
bool failWin32(std::uint32_t code) {
    t_lastError = hresultFromWin32(code);
    return false;
}
// errno values go through the Win32 mapping first, so every stored failure is a Win32-derived
// HRESULT.
bool failErrno(int err) { return failWin32(win32ErrorFromErrno(err)); }

// Closes the descriptor it owns.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { close(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and reports the close's own failure (a write error may show up only here).
    int close() {
        int rc = 0;
        if (fd_ >= 0) rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

// Values are stored one per line: backslash and every control byte are escaped, all other
// bytes (UTF-8 text, arbitrary path bytes) are written as they are.
std::string escapeValue(std::string_view raw) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(raw.size());
    // A newline becomes "\x0a" and a backslash becomes "\\", so every value stays on its own line.
    // '=' needs no escape, because parse splits a line only at its first '='.
    for (unsigned char c : raw) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Accepts only "\\" and "\x" followed by two hex digits of either case: "a\x0Ab" gives "a", a
// newline and "b". A lone or unknown escape makes the whole record unreadable.
std::optional<std::string> unescapeValue(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            i += 1;
        } else if (i + 3 < text.size() && text[i + 1] == 'x' && hexDigit(text[i + 2]) >= 0 &&
                   hexDigit(text[i + 3]) >= 0) {
            out += static_cast<char>(hexDigit(text[i + 2]) * 16 + hexDigit(text[i + 3]));
            i += 3;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

template <typename T>
std::optional<T> parseNumber(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be the number, so "12x", "" and out-of-range values such as 4294967296
    // for uint32 are refused. from_chars takes no '+', and no '-' for unsigned types.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::string serialize(const SyncRootRecord& r) {
    std::string out;
    auto line = [&out](std::string_view key, std::string_view value) {
        out += key;
        out += '=';
        out += escapeValue(value);
        out += '\n';
    };
    // The marker line comes first, and parse rejects any text that does not start with it exactly.
    out += kFormatLine;
    out += '\n';
    line("Id", wideToUtf8(r.id));
    line("Path", r.path.native());
    line("DisplayNameResource", wideToUtf8(r.displayNameResource));
    line("IconResource", wideToUtf8(r.iconResource));
    line("HydrationPolicy", std::to_string(r.hydrationPolicy));
    line("HydrationPolicyModifier", std::to_string(r.hydrationPolicyModifier));
    line("PopulationPolicy", std::to_string(r.populationPolicy));
    line("InSyncPolicy", std::to_string(r.inSyncPolicy));
    line("Version", wideToUtf8(r.version));
    line("ShowSiblingsAsGroup", r.showSiblingsAsGroup ? "1" : "0");
    line("HardlinkPolicy", std::to_string(r.hardlinkPolicy));
    line("RecycleBinUri", wideToUtf8(r.recycleBinUri));
    // Context is stored as raw bytes, escaped but not converted from wide text.
    line("Context", r.context);
    // One line per custom state, in declaration order: "<id> <display name>".
    for (const auto& d : r.storageProviderItemPropertyDefinitions)
        line("CustomState", std::to_string(d.id) + " " + wideToUtf8(d.displayNameResource));
    return out;
}

std::optional<SyncRootRecord> parse(std::string_view text) {
    // Compares the first line together with its newline, so a file holding only the marker without
    // a newline fails.
    if (text.substr(0, kFormatLine.size() + 1) != std::string(kFormatLine) + "\n") return std::nullopt;
    text.remove_prefix(kFormatLine.size() + 1);

    std::map<std::string, std::string, std::less<>> scalars;
    std::vector<SyncRootItemPropertyDefinition> states;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        if (nl == std::string_view::npos) return std::nullopt;  // every line ends with '\n'
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view key = line.substr(0, eq);
        // The value is unescaped before its key is checked, so a bad escape anywhere, even under
        // an unknown key, fails the record.
        auto value = unescapeValue(line.substr(eq + 1));
        if (!value) return std::nullopt;
        if (key == "CustomState") {
            // Split at the first space only: "3 Needs review" gives id 3 and name "Needs review",
            // and a negative id is allowed.
            const std::size_t sp = value->find(' ');
            if (sp == std::string::npos) return std::nullopt;
            auto id = parseNumber<std::int32_t>(std::string_view(*value).substr(0, sp));
            if (!id) return std::nullopt;
            states.push_back({utf8ToWide(value->substr(sp + 1)), *id});
        } else if (!scalars.emplace(std::string(key), std::move(*value)).second) {
            return std::nullopt;  // a key given twice
        }
        // Keys this version does not know are kept out of the record but do not fail it.
    }

    auto text_ = [&scalars](std::string_view key) -> const std::string* {
        auto it = scalars.find(key);
        return it == scalars.end() ? nullptr : &it->second;
    };
    auto number = [&](std::string_view key) -> std::optional<std::uint32_t> {
        const std::string* v = text_(key);
        return v ? parseNumber<std::uint32_t>(*v) : std::nullopt;
    };
    const char* requiredText[] = {"Id", "Path", "DisplayNameResource", "IconResource", "Version",
                                  "ShowSiblingsAsGroup", "RecycleBinUri", "Context"};
    for (const char* key : requiredText)
        if (text_(key) == nullptr) return std::nullopt;

    SyncRootRecord r;
    r.id = utf8ToWide(*text_("Id"));
    r.path = fs::path(*text_("Path"));
    r.displayNameResource = utf8ToWide(*text_("DisplayNameResource"));
    r.iconResource = utf8ToWide(*text_("IconResource"));
    r.version = utf8ToWide(*text_("Version"));
    r.recycleBinUri = utf8ToWide(*text_("RecycleBinUri"));
    r.context = *text_("Context");
    const std::string& siblings = *text_("ShowSiblingsAsGroup");
    if (siblings != "0" && siblings != "1") return std::nullopt;
    r.showSiblingsAsGroup = siblings == "1";
    struct NumberField { const char* key; std::uint32_t* target; };
    const NumberField numbers[] = {
        {"HydrationPolicy", &r.hydrationPolicy},
        {"HydrationPolicyModifier", &r.hydrationPolicyModifier},
        {"PopulationPolicy", &r.populationPolicy},
        {"InSyncPolicy", &r.inSyncPolicy},
        {"HardlinkPolicy", &r.hardlinkPolicy},
    };
    // A missing numeric key fails the record just like a malformed one, since number() gives
    // nullopt for both.
    for (const auto& f : numbers) {
        auto v = number(f.key);
        if (!v) return std::nullopt;
        *f.target = *v;
    }
    r.storageProviderItemPropertyDefinitions = std::move(states);
    // An Id or Path that is present but empty still fails the record.
    if (r.id.empty() || r.path.empty()) return std::nullopt;
    return r;
}

// The registry folder, created (mode 0700 for the parts the client owns) when missing.
std::optional<fs::path> ensureRegistryFolder() {
    auto folder = syncRootRegistryFolder();
    if (!folder) {
        failWin32(ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    std::error_code ec;
    // Only the data folder chain is made with create_directories' default mode. brivon and
    // syncroots are made with mkdir 0700, and a folder that already exists is accepted with
    // whatever mode it has.
    fs::create_directories(folder->parent_path().parent_path(), ec);
    if (ec) {
        failErrno(ec.value());
        return std::nullopt;
    }
    for (const fs::path& dir : {folder->parent_path(), *folder}) {
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            failErrno(errno);
            return std::nullopt;
        }
    }
    return folder;
}

// Reads one record file. Sets the thread's error on failure.
std::optional<SyncRootRecord> readRecordFile(const fs::path& file) {
    // O_NOFOLLOW refuses a record file that is a symbolic link.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) {
        failErrno(errno);
        return std::nullopt;
    }
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            failErrno(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // Checked after each 8 KiB chunk, so reading stops soon after the 1 MiB limit is crossed.
        if (text.size() > kMaxRecordBytes) {
            failWin32(ERROR_INVALID_DATA_CODE);
            return std::nullopt;
        }
    }
    auto record = parse(text);
    if (!record) {
        failWin32(ERROR_INVALID_DATA_CODE);
        return std::nullopt;
    }
    succeed();
    return record;
}

// A relative path is made absolute against the current folder (kept as given if that fails), then
// normalised and stripped of a trailing separator: "/a/./b/" gives "/a/b", while "/" stays "/"
// because it has no relative part.
fs::path normalizedFolder(const fs::path& p) {
    std::error_code ec;
    fs::path abs = p.is_absolute() ? p : fs::absolute(p, ec);
    if (ec) abs = p;
    abs = abs.lexically_normal();
    if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
    return abs;
}

}  // namespace

HRESULT lastRegistryError() { return t_lastError; }

std::optional<fs::path> syncRootRegistryFolder() {
    auto data = dataFolder();
    if (!data) return std::nullopt;
    return *data / "brivon" / "syncroots";
}

// Each UTF-8 byte outside A-Z, a-z, 0-9, '-' and '_' becomes %XX in upper-case hex, so "my id"
// gives "my%20id". A name therefore never starts with '.', which listSyncRoots relies on to skip
// temporaries. The result is empty for an empty id or for a name over 200 characters, for example
// an id of 67 escaped bytes (201 characters).
std::string syncRootFileName(const std::wstring& id) {
    if (id.empty()) return {};
    static const char hex[] = "0123456789ABCDEF";
    std::string name;
    for (unsigned char c : wideToUtf8(id)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_';
        if (plain) {
            name += static_cast<char>(c);
        } else {
            name += '%';
            name += hex[c >> 4];
            name += hex[c & 0xf];
        }
    }
    if (name.size() > kMaxFileNameLength) return {};
    return name;
}

bool registerSyncRoot(const SyncRootRecord& record) {
    const std::string name = syncRootFileName(record.id);
    // An id with an embedded NUL would not survive the round trip through the file.
    if (name.empty() || record.id.find(L'\0') != std::wstring::npos) return failWin32(ERROR_INVALID_NAME);
    // A relative path is refused before any folder is created.
    if (!record.path.is_absolute()) return failWin32(ERROR_INVALID_PARAMETER);
    auto folder = ensureRegistryFolder();
    if (!folder) return false;

    // Several processes may register at once: each writes through a temporary of its own.
    if (!writeFileDurably(*folder / name, serialize(record), {.mode = 0600, .temp = DurableTemp::Unique}))
        return failErrno(errno);
    return succeed();
}

bool unregisterSyncRoot(const std::wstring& id) {
    const std::string name = syncRootFileName(id);
    if (name.empty()) return failWin32(ERROR_INVALID_NAME);
    auto folder = syncRootRegistryFolder();
    if (!folder) return failWin32(ERROR_PATH_NOT_FOUND);
    // A root that was never registered fails with the mapped ENOENT, and the folder is not created
    // here.
    if (::unlink((*folder / name).c_str()) != 0) return failErrno(errno);
    return succeed();
}

std::optional<SyncRootRecord> findSyncRootById(const std::wstring& id) {
    const std::string name = syncRootFileName(id);
    if (name.empty()) {
        failWin32(ERROR_INVALID_NAME);
        return std::nullopt;
    }
    auto folder = syncRootRegistryFolder();
    if (!folder) {
        failWin32(ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    auto record = readRecordFile(*folder / name);
    if (record && record->id != id) {  // a file copied under another id's name
        failWin32(ERROR_INVALID_DATA_CODE);
        return std::nullopt;
    }
    return record;
}

std::vector<SyncRootRecord> listSyncRoots() {
    std::vector<SyncRootRecord> records;
    auto folder = syncRootRegistryFolder();
    if (!folder) {
        failWin32(ERROR_PATH_NOT_FOUND);
        return records;
    }
    std::error_code ec;
    fs::directory_iterator it(*folder, ec);
    if (ec) {
        failErrno(ec.value());
        return records;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (name.empty() || name[0] == '.') continue;  // replacements in progress
        auto record = readRecordFile(it->path());
        // A record that cannot be read or parsed, or whose id does not map back to this file name,
        // is skipped without a report, and the list still ends in success.
        if (record && syncRootFileName(record->id) == name) records.push_back(std::move(*record));
    }
    succeed();
    return records;
}

std::optional<SyncRootRecord> findSyncRootByPath(const fs::path& path) {
    if (path.empty()) {
        failWin32(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    const fs::path wanted = normalizedFolder(path);
    std::vector<SyncRootRecord> records = listSyncRoots();
    // listSyncRoots fails only when the folder is missing or cannot be opened, and that failure is
    // what the final report passes on.
    const HRESULT listError = t_lastError;
    for (auto& r : records) {
        if (normalizedFolder(r.path) == wanted) {
            succeed();
            return std::move(r);
        }
    }
    // The same folder reached through a link: resolve the links of the query only, so that
    // no other registered folder (perhaps a mount that does not answer) is ever touched.
    std::error_code ec;
    // weakly_canonical resolves the links of the longest existing prefix of the query and keeps
    // the rest as written, so a path whose tail does not exist yet can still match.
    const fs::path resolved = fs::weakly_canonical(wanted, ec);
    if (!ec && resolved != wanted) {
        for (auto& r : records) {
            if (normalizedFolder(r.path) == normalizedFolder(resolved)) {
                succeed();
                return std::move(r);
            }
        }
    }
    // When the listing failed, its error is passed on through its low 16 bits; otherwise a path
    // with no matching record gives ERROR_FILE_NOT_FOUND.
    failWin32(listError != S_OK ? static_cast<std::uint32_t>(listError & 0xFFFF) : ERROR_FILE_NOT_FOUND);
    return std::nullopt;
}

}  // namespace skyfold
