// The service's metadata in one SQLite file: users, their tokens, their library records and
// their remaining storage. Every statement is prepared and bound; no SQL is built from input.
//
// Threads: one connection guarded by an internal mutex, so every member may be called from
// any thread. Other processes (create-user, seed) may use the same file at the same time;
// SQLite's locking and a busy time-out keep them apart. Errors of SQLite throw StoreError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace skyfold::emulator {

class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kTopLevelId = "0";
inline constexpr const char* kBookshelfName = "我的书架";
inline constexpr const char* kLibraryName = "我的文库";

enum class TokenKind { Access, User, Refresh };

struct TokenInfo {
    std::string userId;
    std::int64_t issuedMs = 0;
    bool forcedExpired = false;
};

struct UserCredentials {
    std::string userId;
    std::string accessToken;
    std::string userToken;
    std::string refreshToken;
    std::string sn;
};

struct LibraryRecord {
    std::string cloudId;
    std::string userId;
    std::string parentFolderId;
    std::string name;
    int fileType = 1;  // 0 folder, anything else a file
    std::int64_t fileSize = 0;
    int status = 0;  // 0 live, 1 deleted
    std::string extension;
    std::string fileUrl;
    std::string fileUrlDir;
    std::string fileMd5;
    std::int64_t createTime = 0;
    std::int64_t lastModified = 0;
};

class LibraryStore {
public:
    // Opens (creating when missing) the database file; throws StoreError.
    explicit LibraryStore(const std::filesystem::path& file);
    ~LibraryStore();
    LibraryStore(const LibraryStore&) = delete;
    LibraryStore& operator=(const LibraryStore&) = delete;

    // Users. createUser makes the user with its two top-level folders when missing and then
    // issues fresh tokens of every kind (older ones stop working).
    std::optional<std::string> firstUserId();
    bool userExists(const std::string& userId);
    UserCredentials createUser(const std::string& userId, std::int64_t defaultQuota, std::int64_t nowMs);
    std::optional<std::string> userSn(const std::string& userId);

    // Tokens: one current token per user and kind.
    std::optional<TokenInfo> findToken(TokenKind kind, const std::string& token);
    std::string issueToken(TokenKind kind, const std::string& userId, std::int64_t nowMs);
    // Marks the current tokens of `kind` expired: of one user, or of every user when empty.
    void expireTokens(TokenKind kind, const std::string& userId);

    // Remaining storage in bytes.
    std::int64_t remainingStorage(const std::string& userId);
    void setRemainingStorage(std::int64_t bytes);  // every user
    // Takes `bytes` from the user's storage when that much is left; false (nothing taken) if not.
    bool reserveStorage(const std::string& userId, std::int64_t bytes);
    void releaseStorage(const std::string& userId, std::int64_t bytes);

    // Records. insertRecord fills in a new cloud id and returns it.
    std::string insertRecord(LibraryRecord record);
    std::optional<LibraryRecord> findRecord(const std::string& cloudId);
    void updateRecord(const LibraryRecord& record);
    // Marks every live record below a folder deleted (status 1), at any depth.
    void deleteBelow(const std::string& folderId, std::int64_t nowMs);
    // The listing columns of one record; the views are valid during the callback only.
    struct ListingRow {
        std::string_view cloudId;
        std::string_view name;
        std::string_view parentFolderId;
        int fileType;
        std::int64_t fileSize;
        std::int64_t createTime;
        std::int64_t lastModified;
    };
    // Calls `row` for each live (status 0) child of a folder, folders first, then in creation
    // order. The store's lock is held meanwhile: `row` must not call the store.
    void forEachChild(const std::string& userId, const std::string& parentId,
                      const std::function<void(const ListingRow&)>& row);
    // Live child of a folder with exactly this name, if any.
    std::optional<LibraryRecord> findChildByName(const std::string& userId, const std::string& parentId,
                                                 const std::string& name);
    std::vector<LibraryRecord> allRecords();
    // True when `folderId` is `ancestorId` or lies below it (following parent links).
    bool isWithin(const std::string& folderId, const std::string& ancestorId);

    // Several changes as one transaction (seeding thousands of records). Not re-entrant.
    void begin();
    void commit();

private:
    class Statement;
    void exec(const char* sql);
    std::mutex mu_;  // guards db_ and every statement run on it
    sqlite3* db_ = nullptr;
};

}  // namespace skyfold::emulator
