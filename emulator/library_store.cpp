/*
 * Keeps users, tokens and library records in one SQLite database behind a single connection. The
 * connection is opened without SQLite's own locking, so every method holds mu_ while it prepares,
 * binds and steps its statements. Statement wraps one prepared statement and throws StoreError on
 * any failure. Work that spans several calls, such as createUser, wraps calls that each lock on
 * their own in begin() and commit(). Records keep an insertion sequence (seq) that fixes the order
 * of listings. Deleted records stay in the table with status 1.
 */
#include "emulator/library_store.h"

#include <sqlite3.h>

#include "emulator/digest.h"

namespace skyfold::emulator {

// A prepared statement bound to the store's connection; finalised on destruction.
class LibraryStore::Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        // On failure fail() throws, so no half-built Statement is ever used.
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail("prepare");
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, const std::string& text) {
        // SQLITE_TRANSIENT makes SQLite copy the text. Temporaries such as
        // std::string(kindName(...)) may therefore die right after binding.
        if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
            fail("bind");
        return *this;
    }
    Statement& bind(int index, std::int64_t value) {
        if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail("bind");
        return *this;
    }
    // True while a row is available.
    bool step() {
        const int rc = sqlite3_step(stmt_);
        // Any result other than a row or done throws; the return false after fail() is never
        // reached.
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail("step");
        return false;
    }
    std::string text(int column) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        // A NULL column becomes "". The length comes from sqlite3_column_bytes, so the text is not
        // cut at an embedded zero byte.
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    // The view points into SQLite's buffer. It is valid only until the next step or until the
    // statement is finalised.
    std::string_view view(int column) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                 : std::string_view();
    }
    // This is the row count of the connection's latest completed statement; it is read under the
    // same lock as the step.
    int changes() const { return sqlite3_changes(db_); }

private:
    [[noreturn]] void fail(const char* what) const {
        throw StoreError(std::string("database ") + what + " failed: " + sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

namespace {

const char* kindName(TokenKind kind) {
    switch (kind) {
        case TokenKind::Access:
            return "access";
        case TokenKind::User:
            return "user";
        case TokenKind::Refresh:
            return "refresh";
    }
    return "access";
}

// The column order must match the indices readRecord reads, 0 to 12.
constexpr const char* kRecordColumns =
    "cloudId, userId, parentFolderId, name, fileType, fileSize, status, extension, fileUrl, fileUrlDir, "
    "fileMd5, createTime, lastModified";

}  // namespace

LibraryStore::LibraryStore(const std::filesystem::path& file) {
    // NOMUTEX leaves thread safety to mu_.
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        // A failed open can still return a handle that carries the error message; it is read and
        // then closed.
        std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError("cannot open " + file.string() + ": " + message);
    }
    // Statements wait up to 10 seconds for a lock held by another connection before failing with
    // busy.
    sqlite3_busy_timeout(db_, 10000);
    try {
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=NORMAL");
        exec("PRAGMA foreign_keys=ON");
        exec(
            "CREATE TABLE IF NOT EXISTS users (userId TEXT PRIMARY KEY, sn TEXT NOT NULL, "
            "remaining INTEGER NOT NULL)");
        exec(
            "CREATE TABLE IF NOT EXISTS tokens (token TEXT PRIMARY KEY, userId TEXT NOT NULL, kind TEXT NOT NULL, "
            "issuedMs INTEGER NOT NULL, forcedExpired INTEGER NOT NULL DEFAULT 0)");
        exec("CREATE INDEX IF NOT EXISTS tokens_by_user ON tokens(userId, kind)");
        // AUTOINCREMENT keeps seq rising and never reused, so seq order is insertion order.
        exec(
            "CREATE TABLE IF NOT EXISTS records (seq INTEGER PRIMARY KEY AUTOINCREMENT, cloudId TEXT UNIQUE NOT NULL, "
            "userId TEXT NOT NULL, parentFolderId TEXT NOT NULL, name TEXT NOT NULL, fileType INTEGER NOT NULL, "
            "fileSize INTEGER NOT NULL, status INTEGER NOT NULL, extension TEXT NOT NULL, fileUrl TEXT NOT NULL, "
            "fileUrlDir TEXT NOT NULL, fileMd5 TEXT NOT NULL, createTime INTEGER NOT NULL, "
            "lastModified INTEGER NOT NULL)");
        // The columns match forEachChild's filter and its ORDER BY fileType <> 0, seq.
        exec(
            "CREATE INDEX IF NOT EXISTS records_listing ON records(userId, parentFolderId, status, fileType <> 0, "
            "seq)");
        exec("CREATE INDEX IF NOT EXISTS records_by_name ON records(userId, parentFolderId, name)");
    } catch (...) {
        sqlite3_close(db_);
        throw;
    }
}

LibraryStore::~LibraryStore() { sqlite3_close(db_); }

void LibraryStore::exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : "unknown error";
        sqlite3_free(message);
        throw StoreError(std::string("database statement failed: ") + text);
    }
}

void LibraryStore::begin() {
    std::lock_guard lock(mu_);
    // IMMEDIATE takes the write lock at BEGIN, not at the first write.
    exec("BEGIN IMMEDIATE");
}

void LibraryStore::commit() {
    std::lock_guard lock(mu_);
    exec("COMMIT");
}

std::optional<std::string> LibraryStore::firstUserId() {
    std::lock_guard lock(mu_);
    Statement st(db_, "SELECT userId FROM users ORDER BY rowid LIMIT 1");
    if (st.step()) return st.text(0);
    return std::nullopt;
}

bool LibraryStore::userExists(const std::string& userId) {
    std::lock_guard lock(mu_);
    Statement st(db_, "SELECT 1 FROM users WHERE userId = ?");
    st.bind(1, userId);
    return st.step();
}

std::optional<std::string> LibraryStore::userSn(const std::string& userId) {
    std::lock_guard lock(mu_);
    Statement st(db_, "SELECT sn FROM users WHERE userId = ?");
    st.bind(1, userId);
    if (st.step()) return st.text(0);
    return std::nullopt;
}

UserCredentials LibraryStore::createUser(const std::string& userId, std::int64_t defaultQuota, std::int64_t nowMs) {
    // An existing user is not changed; it only gets fresh tokens below.
    if (!userExists(userId)) {
        begin();
        try {
            {
                std::lock_guard lock(mu_);
                Statement st(db_, "INSERT INTO users (userId, sn, remaining) VALUES (?, ?, ?)");
                st.bind(1, userId).bind(2, randomHex(8)).bind(3, defaultQuota).step();
            }
            // The two top-level folders are inserted in the same transaction as the user row, so a
            // failure rolls both back.
            for (const char* name : {kBookshelfName, kLibraryName}) {
                LibraryRecord folder;
                folder.userId = userId;
                folder.parentFolderId = kTopLevelId;
                folder.name = name;
                folder.fileType = 0;
                folder.createTime = folder.lastModified = nowMs;
                insertRecord(folder);
            }
            commit();
        } catch (...) {
            std::lock_guard lock(mu_);
            // The rollback's own result is ignored, and the first error is rethrown.
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
    UserCredentials creds;
    creds.userId = userId;
    // Each issueToken replaces that kind's earlier token for the user, so the old token is no
    // longer found.
    creds.accessToken = issueToken(TokenKind::Access, userId, nowMs);
    creds.userToken = issueToken(TokenKind::User, userId, nowMs);
    creds.refreshToken = issueToken(TokenKind::Refresh, userId, nowMs);
    creds.sn = userSn(userId).value_or("");
    return creds;
}

std::optional<TokenInfo> LibraryStore::findToken(TokenKind kind, const std::string& token) {
    std::lock_guard lock(mu_);
    // The kind must match too, so a token of one kind never passes as another.
    Statement st(db_, "SELECT userId, issuedMs, forcedExpired FROM tokens WHERE token = ? AND kind = ?");
    st.bind(1, token).bind(2, std::string(kindName(kind)));
    if (!st.step()) return std::nullopt;
    return TokenInfo{st.text(0), st.integer(1), st.integer(2) != 0};
}

std::string LibraryStore::issueToken(TokenKind kind, const std::string& userId, std::int64_t nowMs) {
    const std::string token = randomHex(32);
    std::lock_guard lock(mu_);
    // A savepoint works both alone and inside a begin()/commit() transaction, and makes the delete
    // and insert one unit.
    exec("SAVEPOINT issue");
    try {
        Statement drop(db_, "DELETE FROM tokens WHERE userId = ? AND kind = ?");
        drop.bind(1, userId).bind(2, std::string(kindName(kind))).step();
        Statement add(db_, "INSERT INTO tokens (token, userId, kind, issuedMs) VALUES (?, ?, ?, ?)");
        add.bind(1, token).bind(2, userId).bind(3, std::string(kindName(kind))).bind(4, nowMs).step();
        exec("RELEASE issue");
    } catch (...) {
        // ROLLBACK TO undoes the changes but keeps the savepoint open, so RELEASE then removes it.
        sqlite3_exec(db_, "ROLLBACK TO issue; RELEASE issue", nullptr, nullptr, nullptr);
        throw;
    }
    return token;
}

void LibraryStore::expireTokens(TokenKind kind, const std::string& userId) {
    std::lock_guard lock(mu_);
    // An empty userId expires that kind's tokens for every user.
    if (userId.empty()) {
        Statement st(db_, "UPDATE tokens SET forcedExpired = 1 WHERE kind = ?");
        st.bind(1, std::string(kindName(kind))).step();
    } else {
        Statement st(db_, "UPDATE tokens SET forcedExpired = 1 WHERE kind = ? AND userId = ?");
        st.bind(1, std::string(kindName(kind))).bind(2, userId).step();
    }
}

std::int64_t LibraryStore::remainingStorage(const std::string& userId) {
    std::lock_guard lock(mu_);
    Statement st(db_, "SELECT remaining FROM users WHERE userId = ?");
    st.bind(1, userId);
    // An unknown user reads as 0 bytes remaining.
    return st.step() ? st.integer(0) : 0;
}

void LibraryStore::setRemainingStorage(std::int64_t bytes) {
    std::lock_guard lock(mu_);
    // There is no WHERE clause, so every user's remaining storage is set.
    Statement st(db_, "UPDATE users SET remaining = ?");
    st.bind(1, bytes).step();
}

bool LibraryStore::reserveStorage(const std::string& userId, std::int64_t bytes) {
    std::lock_guard lock(mu_);
    // The balance check and the subtraction happen in one statement, so reservations running
    // together cannot overdraw. With 100 remaining, reserving 60 leaves 40 and returns true;
    // reserving 60 again changes no row and returns false, as an unknown user does.
    Statement st(db_, "UPDATE users SET remaining = remaining - ?1 WHERE userId = ?2 AND remaining >= ?1");
    st.bind(1, bytes).bind(2, userId).step();
    return st.changes() == 1;
}

void LibraryStore::releaseStorage(const std::string& userId, std::int64_t bytes) {
    std::lock_guard lock(mu_);
    // Nothing caps the balance after a release.
    Statement st(db_, "UPDATE users SET remaining = remaining + ? WHERE userId = ?");
    st.bind(1, bytes).bind(2, userId).step();
}

namespace {

// Row is anything with text(i) and integer(i); the indices follow kRecordColumns.
template <typename Row>
LibraryRecord readRecord(const Row& st) {
    LibraryRecord r;
    r.cloudId = st.text(0);
    r.userId = st.text(1);
    r.parentFolderId = st.text(2);
    r.name = st.text(3);
    r.fileType = static_cast<int>(st.integer(4));
    r.fileSize = st.integer(5);
    r.status = static_cast<int>(st.integer(6));
    r.extension = st.text(7);
    r.fileUrl = st.text(8);
    r.fileUrlDir = st.text(9);
    r.fileMd5 = st.text(10);
    r.createTime = st.integer(11);
    r.lastModified = st.integer(12);
    return r;
}

}  // namespace

std::string LibraryStore::insertRecord(LibraryRecord record) {
    // A fresh cloudId always replaces the caller's. A clash with an existing one breaks the UNIQUE
    // constraint, and step throws StoreError.
    record.cloudId = randomHex(12);
    std::lock_guard lock(mu_);
    Statement st(db_,
                 "INSERT INTO records (cloudId, userId, parentFolderId, name, fileType, fileSize, status, "
                 "extension, fileUrl, fileUrlDir, fileMd5, createTime, lastModified) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    st.bind(1, record.cloudId).bind(2, record.userId).bind(3, record.parentFolderId).bind(4, record.name);
    st.bind(5, std::int64_t{record.fileType}).bind(6, record.fileSize).bind(7, std::int64_t{record.status});
    st.bind(8, record.extension).bind(9, record.fileUrl).bind(10, record.fileUrlDir).bind(11, record.fileMd5);
    st.bind(12, record.createTime).bind(13, record.lastModified);
    st.step();
    return record.cloudId;
}

std::optional<LibraryRecord> LibraryStore::findRecord(const std::string& cloudId) {
    std::lock_guard lock(mu_);
    // The temporary SQL string lives until the constructor returns, which is all the prepare step
    // needs.
    Statement st(db_, (std::string("SELECT ") + kRecordColumns + " FROM records WHERE cloudId = ?").c_str());
    st.bind(1, cloudId);
    if (!st.step()) return std::nullopt;
    return readRecord(st);
}

void LibraryStore::updateRecord(const LibraryRecord& r) {
    std::lock_guard lock(mu_);
    Statement st(db_,
                 "UPDATE records SET parentFolderId = ?, name = ?, fileSize = ?, status = ?, extension = ?, "
                 "fileUrl = ?, fileUrlDir = ?, fileMd5 = ?, lastModified = ? WHERE cloudId = ?");
    st.bind(1, r.parentFolderId).bind(2, r.name).bind(3, r.fileSize).bind(4, std::int64_t{r.status});
    st.bind(5, r.extension).bind(6, r.fileUrl).bind(7, r.fileUrlDir).bind(8, r.fileMd5).bind(9, r.lastModified);
    st.bind(10, r.cloudId);
    st.step();
}

void LibraryStore::deleteBelow(const std::string& folderId, std::int64_t nowMs) {
    std::lock_guard lock(mu_);
    Statement st(db_,
                 "WITH RECURSIVE below(id) AS (SELECT cloudId FROM records WHERE parentFolderId = ?1 "
                 "UNION SELECT r.cloudId FROM records r JOIN below b ON r.parentFolderId = b.id) "
                 "UPDATE records SET status = 1, lastModified = ?2 WHERE status = 0 AND cloudId IN below");
    st.bind(1, folderId).bind(2, nowMs).step();
}

void LibraryStore::forEachChild(const std::string& userId, const std::string& parentId,
                                const std::function<void(const ListingRow&)>& row) {
    std::lock_guard lock(mu_);
    Statement st(db_,
                 "SELECT cloudId, name, parentFolderId, fileType, fileSize, createTime, lastModified "
                 "FROM records WHERE userId = ? AND parentFolderId = ? AND status = 0 "
                 "ORDER BY fileType <> 0, seq");
    st.bind(1, userId).bind(2, parentId);
    while (st.step()) {
        // The row's text fields are views into the statement. They must be copied inside the
        // callback if they are needed later.
        row(ListingRow{st.view(0), st.view(1), st.view(2), static_cast<int>(st.integer(3)), st.integer(4),
                       st.integer(5), st.integer(6)});
    }
}

std::optional<LibraryRecord> LibraryStore::findChildByName(const std::string& userId, const std::string& parentId,
                                                           const std::string& name) {
    std::lock_guard lock(mu_);
    Statement st(db_, (std::string("SELECT ") + kRecordColumns +
                       " FROM records WHERE userId = ? AND parentFolderId = ? AND status = 0 AND name = ? "
                       "ORDER BY seq LIMIT 1")
                          .c_str());
    st.bind(1, userId).bind(2, parentId).bind(3, name);
    if (!st.step()) return std::nullopt;
    return readRecord(st);
}

std::vector<LibraryRecord> LibraryStore::allRecords() {
    std::lock_guard lock(mu_);
    Statement st(db_, (std::string("SELECT ") + kRecordColumns + " FROM records ORDER BY seq").c_str());
    std::vector<LibraryRecord> out;
    while (st.step()) out.push_back(readRecord(st));
    return out;
}

// Walks up parent links from folderId, each step a separate findRecord call. Moving A into its
// child B calls isWithin(B, A): B's parent is A, so the result is true. An unknown record ends the
// walk as not within.
bool LibraryStore::isWithin(const std::string& folderId, const std::string& ancestorId) {
    std::string current = folderId;
    for (int depth = 0; depth < 10000; ++depth) {
        if (current == ancestorId) return true;
        if (current == kTopLevelId) return false;
        auto record = findRecord(current);
        if (!record) return false;
        current = record->parentFolderId;
    }
    return true;  // a cycle: treat as within, so the caller refuses the move
}

}  // namespace skyfold::emulator
