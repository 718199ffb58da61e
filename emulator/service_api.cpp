// The signed service API: checks every request (form, signature, timestamp, nonce, tokens)
// and runs the library operations on the caller's records.
#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <thread>

#include "emulator/cloud_server.h"
#include "emulator/digest.h"
#include "emulator/http_util.h"
#include "emulator/library_setup.h"

namespace skyfold::emulator {
namespace {

using nlohmann::json;

// Returns a pointer into the form rather than a copy, so callers dereference it at once. A missing
// key becomes a 400 ServiceError, which verifyAndRun turns into an error envelope.
const std::string* required(const SignedForm& form, const char* key) {
    const std::string* value = form.find(key);
    if (value == nullptr) throw ServiceError{400, std::string("missing parameter \"") + key + "\""};
    return value;
}

// Absent gives nullopt, so each caller picks its own default. Present but unusable throws 400: an
// empty value, text from_chars rejects, a value outside int64, or trailing characters. For
// example, "12x" parses 12 but stops before 'x', so end falls short and it is refused. A leading
// '-' is accepted, so callers check signs themselves.
std::optional<std::int64_t> integerParam(const SignedForm& form, const char* key) {
    const std::string* value = form.find(key);
    if (value == nullptr) return std::nullopt;
    std::int64_t out = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), out);
    if (value->empty() || ec != std::errc() || end != value->data() + value->size()) {
        throw ServiceError{400, std::string("parameter \"") + key + "\" is not an integer"};
    }
    return out;
}

// Needs the exact length and a single letter case. With upper set, a 64-character sign containing
// one lowercase 'a' fails, and so does a 63-character one.
bool isHex(const std::string& s, std::size_t length, bool upper) {
    if (s.size() != length) return false;
    return std::all_of(s.begin(), s.end(), [upper](char c) {
        return (c >= '0' && c <= '9') || (upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f'));
    });
}

// itemNameProblem reports an acceptable name as an empty string. Any other text becomes the 400
// message as it stands.
void checkName(const std::string& name) {
    if (auto problem = itemNameProblem(name); !problem.empty()) throw ServiceError{400, problem};
}

// A token counts as expired when it is forced so, or when its age reaches the lifetime. The test
// is >=, so a token issued at 1000 with a ttl of 500 is already expired at exactly 1500.
bool expired(const TokenInfo& token, std::int64_t ttlMs) {
    return token.forcedExpired || nowMs() - token.issuedMs >= ttlMs;
}

// The same code goes into both the envelope and EnvelopeText. The replace handler substitutes
// invalid UTF-8 in the message, for example an echoed parameter, instead of letting dump throw.
EnvelopeText errorEnvelope(int code, const std::string& message) {
    return EnvelopeText{code, json{{"code", code}, {"data", nullptr}, {"msg", message}}.dump(
                                  -1, ' ', false, json::error_handler_t::replace)};
}

// Appends `text` as a JSON string (quotes, escapes; UTF-8 left as it is).
void appendJsonString(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

void appendNumber(std::string& out, std::int64_t value) {
    // 24 characters are more than the longest int64 needs (20, with the sign), so to_chars always
    // fits and ec is not consulted.
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, end);
}

bool isTopLevelFolder(const LibraryRecord& r) {
    // Matches only the two named folders lying directly under the top level. saveRecord uses this
    // to refuse renaming, moving or deleting them.
    return r.parentFolderId == kTopLevelId && r.fileType == 0 && (r.name == kBookshelfName || r.name == kLibraryName);
}

}  // namespace

void CloudServer::serveEndpoint(const Endpoint& endpoint, const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
    // Each path through this method adds exactly one entry to requestLog_. "code" stays null for
    // Raw and Drop faults, which produce no envelope.
    json entry{{"path", req.path},
               {"params", json::object()},
               {"authorization", req.get_header_value("Authorization")},
               {"userToken", req.get_header_value("userToken")},
               {"code", nullptr}};
    std::string body;
    const BodyRead read = readBoundedBody(req, reader, kMaxFormBytes, body);
    if (read != BodyRead::Complete) {
        // The body was not fully read, so its remaining bytes are still on the connection. Closing
        // it keeps those bytes from being read as a following request.
        res.set_header("Connection", "close");
        if (read == BodyRead::TooLarge) {
            replyJson(res, 413, {{"code", 413}, {"data", nullptr}, {"msg", "the request body is larger than 64 KiB"}});
            entry["code"] = 413;
        } else {
            replyJson(res, 400, {{"code", 400}, {"data", nullptr}, {"msg", "the request body could not be read"}});
            entry["code"] = 400;
        }
        requestLog_.add(std::move(entry));
        return;
    }
    std::string parseError;
    // On failure the form is empty and parseError holds the reason. Queued faults still apply
    // first, and verifyAndRun reports the 400 afterwards.
    const auto form = SignedForm::parse(body, endpoint.keys, parseError);
    if (form) {
        // Parameters are logged before any check, so the log shows the fields of rejected requests
        // too.
        for (const auto& field : form->fields()) entry["params"][field.key] = field.value;
    }

    std::int64_t truncateAt = -1;
    // At most one fault is taken per request. Delay and Stall pause and then continue, and
    // Truncate only records where to cut. Envelope, Raw and Drop reply at once without
    // verification, so such a request never claims its nonce, and a retry with the same nonce can
    // still succeed.
    if (auto fault = faults_.next(req.path)) {
        switch (fault->kind) {
            case Fault::Kind::Delay:
                faults_.pause(std::chrono::milliseconds(fault->delayMs));
                break;
            case Fault::Kind::Envelope:
                replyEnvelope(res, fault->code, fault->data, fault->msg);
                entry["code"] = fault->code;
                requestLog_.add(std::move(entry));
                return;
            case Fault::Kind::Raw:
                res.status = fault->httpStatus;
                // Pads with spaces but never shortens. A 10-byte body with padTo 512 gets 502
                // spaces appended.
                if (fault->padTo > static_cast<std::int64_t>(fault->body.size()))
                    fault->body.resize(static_cast<std::size_t>(fault->padTo), ' ');
                res.set_content(fault->body, "text/html; charset=utf-8");
                if (!fault->location.empty()) res.set_header("Location", fault->location);
                requestLog_.add(std::move(entry));
                return;
            case Fault::Kind::Drop:
                dropConnection(req);
                requestLog_.add(std::move(entry));
                return;
            case Fault::Kind::Truncate:
                truncateAt = fault->truncateAt;
                break;
            case Fault::Kind::Stall:  // an envelope is small: the whole reply waits
                faults_.pause(std::chrono::milliseconds(fault->stallMs));
                break;
        }
    }

    // Runs after any pause, so the timestamp window is measured from the moment the pause ends. A
    // Delay longer than the window can therefore turn a fresh request into a replay error.
    EnvelopeText envelope = verifyAndRun(endpoint, req, form, parseError);
    entry["code"] = envelope.code;
    requestLog_.add(std::move(entry));
    // truncateAt stays -1 unless a Truncate fault set a cut point.
    if (truncateAt >= 0) {
        replyTruncated(res, 200, std::move(envelope.body), "application/json; charset=utf-8", truncateAt);
    } else {
        // Handed over without a copy: a listing can be megabytes.
        res.status = 200;
        res.body = std::move(envelope.body);
        res.set_header("Content-Type", "application/json; charset=utf-8");
    }
}

EnvelopeText CloudServer::verifyAndRun(const Endpoint& endpoint, const httplib::Request& req,
                                       const std::optional<SignedForm>& form, const std::string& parseError) {
    try {
        // The checks run in a fixed order: form, content type, presence of the signing parameters,
        // sign format, signature, application key, istv, timestamp, nonce format, nonce claim,
        // tokens, handler. Because the signature comes before the nonce, a badly signed request
        // never uses up a nonce.
        if (!form) throw ServiceError{400, "malformed form body: " + parseError};
        const std::string contentType = req.get_header_value("Content-Type");
        // rfind at position 0 is a prefix test, so "application/x-www-form-urlencoded;
        // charset=UTF-8" is accepted.
        if (contentType.rfind("application/x-www-form-urlencoded", 0) != 0) {
            throw ServiceError{400, "the body must be application/x-www-form-urlencoded"};
        }
        const std::string& sign = *required(*form, "sign");
        // This line only checks that a timestamp is present. It is parsed at 226, after the
        // signature, so *stamp there is never empty; a non-numeric value throws 400 at that point.
        required(*form, "timestamp");
        const std::string& nonce = *required(*form, "nonce");
        const std::string& appKey = *required(*form, "appKey");
        const std::string& istv = *required(*form, "istv");
        if (!isHex(sign, 64, true)) throw ServiceError{403, "\"sign\" must be 64 uppercase hex characters"};
        // The expected signature is computed from the form's text without the sign, using the app
        // secret.
        if (!constantTimeEquals(sign, formSignature(form->unsignedText(), options_.appSecret))) {
            throw ServiceError{403, "the signature does not match"};
        }
        // Only this one application key is accepted, and it is checked only once the signature
        // matches.
        if (appKey != "deh-xt") throw ServiceError{403, "unknown application key"};
        if (istv != "s") throw ServiceError{400, "\"istv\" must be \"s\""};
        const auto stamp = integerParam(*form, "timestamp");
        const std::int64_t window = settings_.timestampWindowMs.load();
        const std::int64_t now = nowMs();
        const int replayCode = static_cast<int>(settings_.replayCode.load());
        // The window is open on both sides and inclusive. With a window of 300000 and now at
        // 1000000, stamps from 700000 to 1300000 pass. The error code is the configurable
        // replayCode, the same code used for nonce reuse.
        if (*stamp < now - window || *stamp > now + window) {
            throw ServiceError{replayCode, "the timestamp is outside the accepted window"};
        }
        if (!isHex(nonce, 32, false)) throw ServiceError{400, "\"nonce\" must be 32 lowercase hex characters"};
        // The nonce is claimed before authentication, so a request later rejected for its tokens
        // has still used up its nonce.
        if (!nonces_.claim(nonce, now, window)) throw ServiceError{replayCode, "nonce " + nonce + " reused"};

        const Caller caller = authenticate(endpoint, req, *form);
        // Dispatches through the member-function pointer chosen at registration, passing the
        // authenticated caller.
        ServiceData data = (this->*endpoint.handler)(caller, *form);
        const std::string text =
            data.text.empty() ? data.value.dump(-1, ' ', false, json::error_handler_t::replace) : std::move(data.text);
        // The envelope is joined as strings so that serialized data is not parsed again. The
        // reserve covers prefix, text and the closing brace exactly.
        static constexpr std::string_view prefix = "{\"code\":200,\"data\":";
        std::string body;
        body.reserve(prefix.size() + text.size() + 1);
        body.append(prefix).append(text).push_back('}');
        return EnvelopeText{200, std::move(body)};
    } catch (const ServiceError& e) {
        return errorEnvelope(e.code, e.message);
    } catch (const std::exception& e) {
        // Any other exception, such as a storage failure, becomes a 500 envelope with its what()
        // text.
        return errorEnvelope(500, std::string("internal error: ") + e.what());
    }
}

CloudServer::Caller CloudServer::authenticate(const Endpoint& endpoint, const httplib::Request& req,
                                              const SignedForm& form) {
    // These endpoints return a Caller with no user id, and the handler must identify the user
    // itself.
    if (endpoint.auth == Auth::RefreshUser) return Caller{};  // the refresh credentials are the proof
    const auto userToken = store_->findToken(TokenKind::User, req.get_header_value("userToken"));
    // A missing or unknown userToken header gives 406, while access token problems give 401. The
    // two codes tell the client which token to renew.
    if (!userToken) throw ServiceError{406, "unknown user token"};
    if (expired(*userToken, settings_.userTokenTtlMs.load())) throw ServiceError{406, "the user token has expired"};
    const auto access = store_->findToken(TokenKind::Access, req.get_header_value("Authorization"));
    if (!access) throw ServiceError{401, "unknown access token"};
    if (access->userId != userToken->userId) throw ServiceError{403, "the two tokens belong to different users"};
    // Only Auth::Signed endpoints reject an expired access token. Other kinds that reach this
    // point accept one, provided it exists and belongs to the user-token's user.
    if (endpoint.auth == Auth::Signed && expired(*access, settings_.accessTokenTtlMs.load())) {
        throw ServiceError{401, "the access token has expired"};
    }
    // An optional "userId" parameter must name the signed-in user.
    if (const std::string* userId = form.find("userId"); userId != nullptr && *userId != access->userId) {
        throw ServiceError{403, "\"userId\" is not the signed-in user"};
    }
    return Caller{access->userId};
}

ServiceData CloudServer::refreshAccessToken(const Caller& caller, const SignedForm&) {
    const std::string token = store_->issueToken(TokenKind::Access, caller.userId, nowMs());
    // expires_in is in seconds, found by integer division. 3600000 ms gives 3600, and 1500 ms
    // gives 1.
    return json{
        {"access_token", token}, {"token_type", "bearer"}, {"expires_in", settings_.accessTokenTtlMs.load() / 1000}};
}

ServiceData CloudServer::refreshUserToken(const Caller&, const SignedForm& form) {
    const std::string& userId = *required(form, "userId");
    const std::string& refreshToken = *required(form, "refreshToken");
    const std::string& sn = *required(form, "sn");
    const auto token = store_->findToken(TokenKind::Refresh, refreshToken);
    const auto knownSn = store_->userSn(userId);
    // The five failure cases share one message, so the reply does not reveal which of token, user
    // or sn was wrong. A refresh token's age is not checked here, only its forced expiry.
    if (!token || token->forcedExpired || token->userId != userId || !knownSn || !constantTimeEquals(*knownSn, sn)) {
        throw ServiceError{403, "the refresh token, user id and sn do not match"};
    }
    const std::int64_t now = nowMs();
    json data{{"userToken", store_->issueToken(TokenKind::User, userId, now)},
              {"refreshToken", store_->issueToken(TokenKind::Refresh, userId, now)}};
    return data;
}

ServiceData CloudServer::getFileList(const Caller& caller, const SignedForm& form) {
    const std::string& parent = *required(form, "parentFolderId");
    // The top-level id has no record of its own. Any other parent must be a live folder of the
    // caller; deleted, foreign and missing folders all give the same 404.
    if (parent != kTopLevelId) {
        const auto folder = store_->findRecord(parent);
        if (!folder || folder->userId != caller.userId || folder->status != 0) {
            throw ServiceError{404, "no folder with cloud id \"" + parent + "\""};
        }
        if (folder->fileType != 0) throw ServiceError{400, "\"" + parent + "\" is a file, not a folder"};
    }
    // Written straight from the rows: a folder may hold tens of thousands of items.
    std::string text;
    // Starts with 64 KiB of capacity so that a large listing grows through fewer reallocations.
    text.reserve(1 << 16);
    text += "{\"list\":[";
    bool first = true;
    store_->forEachChild(caller.userId, parent, [&](const LibraryStore::ListingRow& r) {
        // `first` suppresses the comma before the first element. An empty folder gives
        // {"list":[]}.
        if (!first) text.push_back(',');
        first = false;
        text += "{\"cloudId\":";
        appendJsonString(text, r.cloudId);
        text += ",\"name\":";
        appendJsonString(text, r.name);
        text += ",\"fileType\":";
        appendNumber(text, r.fileType);
        text += ",\"fileSize\":";
        appendNumber(text, r.fileSize);
        text += ",\"parentFolderId\":";
        appendJsonString(text, r.parentFolderId);
        text += ",\"createTime\":";
        appendNumber(text, r.createTime);
        text += ",\"lastModified\":";
        appendNumber(text, r.lastModified);
        text.push_back('}');
    });
    text += "]}";
    return ServiceData::serialized(std::move(text));
}

ServiceData CloudServer::getCloudBookDetail(const Caller& caller, const SignedForm& form) {
    const std::string& cloudId = *required(form, "cloudId");
    const auto record = store_->findRecord(cloudId);
    // Someone else's item and a deleted item answer exactly like a missing one.
    if (!record || record->userId != caller.userId || record->status != 0) {
        throw ServiceError{404, "no item with cloud id \"" + cloudId + "\""};
    }
    return recordJson(*record);
}

json CloudServer::recordJson(const LibraryRecord& r) {
    // userId is left out. The test API's recordReply adds it.
    return json{{"cloudId", r.cloudId},
                {"parentFolderId", r.parentFolderId},
                {"name", r.name},
                {"fileType", r.fileType},
                {"fileSize", r.fileSize},
                {"status", r.status},
                {"extension", r.extension},
                {"fileUrl", r.fileUrl},
                {"fileUrlDir", r.fileUrlDir},
                {"fileMd5", r.fileMd5},
                {"createTime", r.createTime},
                {"lastModified", r.lastModified}};
}

ServiceData CloudServer::saveFile(const Caller& caller, const SignedForm& form) {
    return saveRecord(caller, form, false);
}
ServiceData CloudServer::saveFold(const Caller& caller, const SignedForm& form) {
    return saveRecord(caller, form, true);
}

// The members each kind of saved record may hold (besides the signing parameters and "userId"):
// a new file, a new folder, a rename, a delete, and a new version of a file (a new file's
// members with its "cloudId").
void checkRecordShape(const SignedForm& form, bool folder) {
    // The choice of shape depends on the request. No cloudId means a new item. status equal to the
    // text "1" means a delete. A file carrying fileUrl means a new version. Anything else is a
    // rename. For example, a rename that also sends "extension" is refused with 400, whereas a new
    // version may carry extension, fileMd5 and status together with cloudId.
    static const std::set<std::string, std::less<>> signing{"appKey", "istv", "nonce", "sign", "timestamp", "userId"};
    static const std::set<std::string, std::less<>> newFile{"name",        "parentFolderId", "extension", "fileSize",
                                                            "fileUrl",     "fileUrlDir",     "fileMd5",   "createTime",
                                                            "lastModified", "status"};
    static const std::set<std::string, std::less<>> newFolder{"name", "parentFolderId", "createTime", "lastModified",
                                                              "status"};
    static const std::set<std::string, std::less<>> rename{"cloudId", "parentFolderId", "name"};
    static const std::set<std::string, std::less<>> remove{"cloudId", "parentFolderId", "status"};
    const std::string* cloudId = form.find("cloudId");
    const std::string* status = form.find("status");
    std::set<std::string, std::less<>> allowed;
    const char* shape = nullptr;
    if (cloudId == nullptr) {
        // Copies the static set, so inserting "cloudId" at 383 leaves the shared set untouched.
        allowed = folder ? newFolder : newFile;
        shape = folder ? "a new folder" : "a new file";
    } else if (status != nullptr && *status == "1") {
        allowed = remove;
        shape = "a delete";
    } else if (!folder && form.find("fileUrl") != nullptr) {
        allowed = newFile;
        allowed.insert("cloudId");
        shape = "a new version";
    } else {
        allowed = rename;
        shape = "a rename";
    }
    for (const auto& field : form.fields()) {
        if (signing.count(field.key) || allowed.count(field.key)) continue;
        throw ServiceError{400, "\"" + field.key + "\" is not a member of " + shape + "'s record"};
    }
}

json CloudServer::saveRecord(const Caller& caller, const SignedForm& form, bool folder) {
    const std::int64_t now = nowMs();
    // The shape check runs only when strict_shapes is set; otherwise unknown members are ignored.
    if (settings_.strictShapes.load() != 0) checkRecordShape(form, folder);
    // The top-level id needs no record. Any other id must be a live folder of the caller, and a
    // file there gives 400.
    auto checkParent = [&](const std::string& parentId) {
        if (parentId == kTopLevelId) return;
        const auto parent = store_->findRecord(parentId);
        if (!parent || parent->userId != caller.userId || parent->status != 0) {
            throw ServiceError{404, "no folder with cloud id \"" + parentId + "\""};
        }
        if (parent->fileType != 0) throw ServiceError{400, "\"" + parentId + "\" is a file, not a folder"};
    };
    // Only the members present are changed. An empty fileUrl, fileUrlDir or fileMd5 clears the
    // field without being checked. A non-empty fileUrl must name a stored object. fileSize "-1" is
    // refused with 400.
    auto applyFileFields = [&](LibraryRecord& r) {
        if (const auto* v = form.find("extension")) r.extension = *v;
        if (auto size = integerParam(form, "fileSize")) {
            if (*size < 0) throw ServiceError{400, "\"fileSize\" is negative"};
            r.fileSize = *size;
        }
        if (const auto* v = form.find("fileUrl")) {
            if (!v->empty() && !objects_.find(*v)) throw ServiceError{404, "no stored object named \"" + *v + "\""};
            r.fileUrl = *v;
        }
        if (const auto* v = form.find("fileUrlDir")) {
            if (!v->empty() && *v != "image" && *v != "attachment") {
                throw ServiceError{400, "\"fileUrlDir\" must be \"image\" or \"attachment\""};
            }
            r.fileUrlDir = *v;
        }
        if (const auto* v = form.find("fileMd5")) {
            if (!v->empty() && !isHex(*v, 32, false))
                throw ServiceError{400, "\"fileMd5\" must be 32 lowercase hex characters"};
            r.fileMd5 = *v;
        }
    };
    // The status is checked once, for both the create path and the change path.
    const auto status = integerParam(form, "status");
    if (status && *status != 0 && *status != 1) throw ServiceError{400, "\"status\" must be 0 or 1"};
    const auto lastModified = integerParam(form, "lastModified");
    const auto createTime = integerParam(form, "createTime");

    const std::string* cloudId = form.find("cloudId");
    // An empty cloudId is treated as a missing one, so it creates a new item.
    if (cloudId == nullptr || cloudId->empty()) {
        LibraryRecord r;
        r.userId = caller.userId;
        r.name = *required(form, "name");
        checkName(r.name);
        r.parentFolderId = *required(form, "parentFolderId");
        checkParent(r.parentFolderId);
        // A new item sent with status 1 is refused instead of being stored as already deleted.
        if (status.value_or(0) != 0) throw ServiceError{400, "a new item cannot be created deleted"};
        r.fileType = folder ? 0 : 1;
        if (!folder) applyFileFields(r);
        r.createTime = createTime.value_or(now);
        r.lastModified = lastModified.value_or(now);
        // insertRecord supplies the new item's cloud id.
        return json{{"cloudId", store_->insertRecord(r)}};
    }

    auto record = store_->findRecord(*cloudId);
    if (record && record->userId == caller.userId && record->status == 1 && status == 1) {
        // Deleting what is already deleted (say, an item whose folder went first) succeeds.
        return json{{"cloudId", record->cloudId}};
    }
    if (!record || record->userId != caller.userId || record->status != 0) {
        throw ServiceError{404, "no item with cloud id \"" + *cloudId + "\""};
    }
    // fileType 0 marks a folder. Calling saveFold on a file, or saveFile on a folder, gives 400.
    if ((record->fileType == 0) != folder) {
        throw ServiceError{400, folder ? "\"" + *cloudId + "\" is a file: change it with saveFile"
                                       : "\"" + *cloudId + "\" is a folder: change it with saveFold"};
    }
    // Changes are applied to a copy and stored with a single updateRecord, so a request that
    // throws midway stores nothing.
    LibraryRecord changed = *record;
    if (const auto* name = form.find("name")) {
        checkName(*name);
        changed.name = *name;
    }
    if (const auto* parent = form.find("parentFolderId")) {
        if (*parent != record->parentFolderId) {
            checkParent(*parent);
            // Checked only for a real move. For example, moving folder A into its own child B
            // would form a cycle, so isWithin refuses it.
            if (folder && store_->isWithin(*parent, record->cloudId)) {
                throw ServiceError{400, "a folder cannot move into itself or below itself"};
            }
        }
        changed.parentFolderId = *parent;
    }
    if (status) changed.status = static_cast<int>(*status);
    if (!folder) applyFileFields(changed);
    // The check looks at the original record and runs after every change has been applied. A
    // request that sends the same name and parent with status 0 is therefore still allowed.
    if (isTopLevelFolder(*record) &&
        (changed.name != record->name || changed.parentFolderId != record->parentFolderId || changed.status != 0)) {
        throw ServiceError{403, "the top-level folder \"" + record->name + "\" cannot be renamed, moved or deleted"};
    }
    // createTime is read for new items only and is never changed here.
    changed.lastModified = lastModified.value_or(now);
    store_->updateRecord(changed);
    // What lies below a deleted folder goes with it.
    if (folder && changed.status == 1) store_->deleteBelow(changed.cloudId, now);
    return json{{"cloudId", changed.cloudId}};
}

ServiceData CloudServer::residueUserStorage(const Caller& caller, const SignedForm&) {
    // The client reads the number as a 32-bit signed integer: a larger value would wrap, and
    // could even read as "full", so the answer is capped at the largest value it can hold.
    const std::int64_t remaining = store_->remainingStorage(caller.userId);
    // A negative remainder becomes 0. For example, 5000000000 becomes 2147483647.
    return json(std::clamp<std::int64_t>(remaining, 0, std::numeric_limits<std::int32_t>::max()));
}

std::string CloudServer::objectUrl(const std::string& method, const SignedForm& form, const std::string& objectName,
                                   const std::string& userId) {
    const auto expiration = integerParam(form, "expiration");
    // The parameter is optional in integerParam but required here, with its own 400.
    if (!expiration) throw ServiceError{400, "missing parameter \"expiration\""};
    if (*expiration <= 0) throw ServiceError{400, "\"expiration\" must be positive"};
    (void)integerParam(form, "increment");  // accepted and checked, not used
    const std::string& dir = *required(form, "dir");
    if (dir != "image" && dir != "attachment") throw ServiceError{400, "\"dir\" must be \"image\" or \"attachment\""};
    const std::int64_t override = settings_.urlTtlS.load();
    // A positive url_ttl_s setting overrides the client's request. With the setting at 30, every
    // URL lasts 30 s; with it at 0, the requested expiration is used, capped at kMaxUrlTtlS.
    const std::int64_t ttl = override > 0 ? override : std::min(*expiration, kMaxUrlTtlS);
    // The expiry is an absolute time in seconds: the current second plus the ttl.
    return urlSigner_.sign(baseUrl(), method, objectName, nowMs() / 1000 + ttl, userId);
}

ServiceData CloudServer::getUploadUrl(const Caller& caller, const SignedForm& form) {
    const std::string& name = *required(form, "objectName");
    // The object need not exist yet, since an upload creates it.
    if (auto problem = objectNameProblem(name); !problem.empty()) throw ServiceError{400, problem};
    return json{{"url", objectUrl("PUT", form, name, caller.userId)}};
}

ServiceData CloudServer::getDownloadUrl(const Caller& caller, const SignedForm& form) {
    const std::string& name = *required(form, "objectName");
    if (auto problem = objectNameProblem(name); !problem.empty()) throw ServiceError{400, problem};
    if (!objects_.find(name)) throw ServiceError{404, "no stored object named \"" + name + "\""};
    // The single download URL is wrapped in an array.
    return json{{"url", json::array({objectUrl("GET", form, name, caller.userId)})}};
}

}  // namespace skyfold::emulator
