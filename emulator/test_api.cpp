// The test API under /_test/: loopback only, guarded by the admin token. Lets a test read
// the records and the request log, change lifetimes and the quota, queue faults, and build
// and change library content (as another device would) without going through the signed API.
#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "emulator/cloud_server.h"
#include "emulator/digest.h"
#include "emulator/http_util.h"
#include "emulator/library_setup.h"

namespace skyfold::emulator {
namespace {

using nlohmann::json;

void replyError(httplib::Response& res, int status, const std::string& message) {
    // Test API errors have the shape {"error": ...}, unlike the service envelope.
    replyJson(res, status, json{{"error", message}});
}

// Reads a JSON object body; answers 400/413 itself and returns nullopt when it is not one.
std::optional<json> readJsonObject(const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
    std::string body;
    const BodyRead read = readBoundedBody(req, reader, kMaxTestJsonBytes, body);
    // On a refused or unread body the connection is closed, so leftover bytes are not read as
    // another request.
    if (read != BodyRead::Complete) {
        res.set_header("Connection", "close");
        replyError(res, read == BodyRead::TooLarge ? 413 : 400,
                   read == BodyRead::TooLarge ? "the body is larger than 1 MiB" : "the body could not be read");
        return std::nullopt;
    }
    // parse with allow_exceptions false marks bad JSON as discarded instead of throwing. Arrays
    // and scalars are refused as well.
    json value = json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        replyError(res, 400, "the body must be a JSON object");
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> stringMember(const json& object, const char* key, httplib::Response& res,
                                        bool mandatory = true) {
    // When nullopt comes back with a reply already written, the caller must return at once.
    if (!object.contains(key)) {
        if (mandatory) replyError(res, 400, std::string("missing \"") + key + "\"");
        return std::nullopt;
    }
    if (!object.at(key).is_string()) {
        replyError(res, 400, std::string("\"") + key + "\" must be a string");
        return std::nullopt;
    }
    return object.at(key).get<std::string>();
}

// The optional "lastModified" of a change: absent (now), or milliseconds of at least 0.
// Answers 400 itself and returns false when it is something else.
bool lastModifiedMember(const json& object, std::optional<std::int64_t>& out, httplib::Response& res) {
    if (!object.contains("lastModified")) return true;
    const json& value = object.at("lastModified");
    // Floats, strings and negative numbers are refused. An absent member leaves `out` unset, and
    // the change then uses the current time.
    if (!value.is_number_integer() || value.get<std::int64_t>() < 0) {
        replyError(res, 400, "\"lastModified\" must be an integer of at least 0");
        return false;
    }
    out = value.get<std::int64_t>();
    return true;
}

// The same from a query parameter.
bool lastModifiedParam(const httplib::Request& req, std::optional<std::int64_t>& out, httplib::Response& res) {
    if (!req.has_param("lastModified")) return true;
    const std::string text = req.get_param_value("lastModified");
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Follows the same parsing rules as integerParam in the service API, plus a non-negative
    // check.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) {
        replyError(res, 400, "\"lastModified\" must be an integer of at least 0");
        return false;
    }
    out = value;
    return true;
}

}  // namespace

bool CloudServer::admitTestRequest(const httplib::Request& req, httplib::Response& res) {
    // The gates run in a fixed order: API switched off gives 404, a remote client gives 403, and a
    // wrong token gives 401. Every route calls this first.
    if (options_.adminToken.empty()) {
        replyError(res, 404, "the test API is off (start with --admin-token or SKYFOLD_CLOUD_ADMIN_TOKEN)");
        return false;
    }
    if (!isLoopback(req.remote_addr)) {
        replyError(res, 403, "the test API answers loopback clients only");
        return false;
    }
    if (!constantTimeEquals(req.get_header_value("X-Test-Token"), options_.adminToken)) {
        replyError(res, 401, "missing or wrong X-Test-Token");
        return false;
    }
    return true;
}

void CloudServer::registerTestRoutes() {
    using httplib::ContentReader;
    using httplib::Request;
    using httplib::Response;

    // The owner of new content: the given user, else the parent folder's owner, else the first user.
    auto ownerFor = [this](const std::string& requested, const std::string& parentId) -> std::optional<std::string> {
        // A requested user who does not exist yields nullopt even when the parent exists. A parent
        // record is found whatever its status or owner.
        if (!requested.empty()) return store_->userExists(requested) ? std::optional(requested) : std::nullopt;
        if (parentId != kTopLevelId) {
            if (auto parent = store_->findRecord(parentId)) return parent->userId;
            return std::nullopt;
        }
        return store_->firstUserId();
    };

    // A record as the test API shows it: with whose record it is.
    auto recordReply = [](const LibraryRecord& r) {
        json record = recordJson(r);
        record["userId"] = r.userId;
        return record;
    };

    http_->Get("/_test/records", [this, recordReply](const Request& req, Response& res) {
        if (!admitTestRequest(req, res)) return;
        json out = json::array();
        // Lists every record the store returns, across all users.
        for (const auto& r : store_->allRecords()) out.push_back(recordReply(r));
        replyJson(res, 200, out);
    });

    http_->Get("/_test/requests", [this](const Request& req, Response& res) {
        if (!admitTestRequest(req, res)) return;
        replyJson(res, 200, requestLog_.snapshot());
    });

    http_->Get("/_test/connections", [this](const Request& req, Response& res) {
        if (!admitTestRequest(req, res)) return;
        const auto [connections, requests] = connections_.connectionsAndRequests();
        replyJson(res, 200, json{{"connections", connections}, {"requests", requests}});
    });

    http_->Post("/_test/clear-requests", [this](const Request& req, Response& res) {
        if (!admitTestRequest(req, res)) return;
        requestLog_.clear();
        // Also resets the connection and request counts reported by /_test/connections.
        connections_.clear();
        replyJson(res, 200, json::object());
    });

    http_->Post("/_test/config", [this](const Request& req, Response& res, const ContentReader& reader) {
        if (!admitTestRequest(req, res)) return;
        auto body = readJsonObject(req, res, reader);
        if (!body) return;
        // Check every member before changing anything, so a bad request changes nothing.
        static const std::vector<std::pair<const char*, std::int64_t>> limits{{"access_token_ttl_ms", 1},
                                                                              {"user_token_ttl_ms", 1},
                                                                              {"quota", 0},
                                                                              {"url_ttl_s", 0},
                                                                              {"timestamp_window_ms", 0},
                                                                              {"replay_code", 0},
                                                                              {"strict_shapes", 0},
                                                                              {"ignore_ranges", 0},
                                                                              {"object_bytes_per_second", 0}};
        for (const auto& [key, value] : body->items()) {
            const auto known =
                std::find_if(limits.begin(), limits.end(), [&](const auto& l) { return key == l.first; });
            if (known == limits.end()) return replyError(res, 400, "unknown setting \"" + key + "\"");
            if (!value.is_number_integer() || value.get<std::int64_t>() < known->second) {
                return replyError(res, 400,
                                  "\"" + key + "\" must be an integer of at least " + std::to_string(known->second));
            }
        }
        if (body->contains("access_token_ttl_ms"))
            settings_.accessTokenTtlMs = body->at("access_token_ttl_ms").get<std::int64_t>();
        if (body->contains("user_token_ttl_ms"))
            settings_.userTokenTtlMs = body->at("user_token_ttl_ms").get<std::int64_t>();
        if (body->contains("url_ttl_s")) settings_.urlTtlS = body->at("url_ttl_s").get<std::int64_t>();
        if (body->contains("timestamp_window_ms"))
            settings_.timestampWindowMs = body->at("timestamp_window_ms").get<std::int64_t>();
        if (body->contains("replay_code")) settings_.replayCode = body->at("replay_code").get<std::int64_t>();
        // strict_shapes and ignore_ranges are stored as booleans, so any non-zero value turns them
        // on.
        if (body->contains("strict_shapes")) settings_.strictShapes = body->at("strict_shapes").get<std::int64_t>() != 0;
        if (body->contains("ignore_ranges")) settings_.ignoreRanges = body->at("ignore_ranges").get<std::int64_t>() != 0;
        // The quota is not echoed in the reply below.
        if (body->contains("quota")) store_->setRemainingStorage(body->at("quota").get<std::int64_t>());
        if (body->contains("object_bytes_per_second"))
            traffic_.bytesPerSecond = body->at("object_bytes_per_second").get<std::int64_t>();
        // The reply shows the settings as they now stand, including those the request did not
        // change.
        replyJson(res, 200,
                  json{{"access_token_ttl_ms", settings_.accessTokenTtlMs.load()},
                       {"user_token_ttl_ms", settings_.userTokenTtlMs.load()},
                       {"url_ttl_s", settings_.urlTtlS.load()},
                       {"timestamp_window_ms", settings_.timestampWindowMs.load()},
                       {"replay_code", settings_.replayCode.load()},
                       {"strict_shapes", settings_.strictShapes.load()},
                       {"ignore_ranges", settings_.ignoreRanges.load()},
                       {"object_bytes_per_second", traffic_.bytesPerSecond.load()}});
    });

    http_->Get("/_test/transfers", [this](const Request& req, Response& res) {
        if (!admitTestRequest(req, res)) return;
        replyJson(res, 200, json{{"received", traffic_.received.load()}, {"sent", traffic_.sent.load()}});
    });

    http_->Post("/_test/faults", [this](const Request& req, Response& res, const ContentReader& reader) {
        if (!admitTestRequest(req, res)) return;
        auto body = readJsonObject(req, res, reader);
        if (!body) return;
        auto path = stringMember(*body, "path", res);
        if (!path) return;
        // Only these paths can be given. "/object/" stands for the object routes. The first reply
        // that Fault::fromJson refuses rejects the whole request, and nothing is queued. An empty
        // array is accepted.
        static const std::set<std::string> paths{"/auth/oauth/token",
                                                 "/user/refreshToken",
                                                 "/note/cloudBook/getFileList",
                                                 "/note/cloudBook/getCloudBookDetail",
                                                 "/note/cloudBook/saveFile",
                                                 "/note/cloudBook/saveFold",
                                                 "/note/storageCapacity/residueUserStorage",
                                                 "/common/common/getUploadUrl",
                                                 "/common/common/getDownloadUrl",
                                                 "/object/"};
        if (!paths.count(*path))
            return replyError(res, 400, "\"" + *path + "\" is neither a service path nor \"/object/\"");
        if (!body->contains("replies") || !body->at("replies").is_array()) {
            return replyError(res, 400, "\"replies\" must be an array");
        }
        std::deque<Fault> replies;
        for (const auto& reply : body->at("replies")) {
            std::string error;
            auto fault = Fault::fromJson(reply, error);
            if (!fault) return replyError(res, 400, error);
            replies.push_back(std::move(*fault));
        }
        // The replies are queued for that one path, and serveEndpoint takes them through
        // faults_.next.
        faults_.push(*path, std::move(replies));
        replyJson(res, 200, json::object());
    });

    http_->Post("/_test/random-faults", [this](const Request& req, Response& res, const ContentReader& reader) {
        if (!admitTestRequest(req, res)) return;
        auto body = readJsonObject(req, res, reader);
        if (!body) return;
        const json rate = body->value("rate", json());
        if (!rate.is_number() || rate.get<double>() < 0 || rate.get<double>() > 1)
            return replyError(res, 400, "\"rate\" must be a number from 0 to 1");
        const json seed = body->value("seed", json(0));
        // Accepts unsigned values and non-negative signed ones, so get<std::uint64_t> below never
        // sees a negative number. When "seed" is absent it is 0.
        if (!seed.is_number_unsigned() && !(seed.is_number_integer() && seed.get<std::int64_t>() >= 0))
            return replyError(res, 400, "\"seed\" must be a non-negative integer");
        if (!body->contains("replies") || !body->at("replies").is_array())
            return replyError(res, 400, "\"replies\" must be an array");
        std::vector<Fault> replies;
        for (const auto& reply : body->at("replies")) {
            std::string error;
            auto fault = Fault::fromJson(reply, error);
            if (!fault) return replyError(res, 400, error);
            replies.push_back(std::move(*fault));
        }
        faults_.setRandom(rate.get<double>(), std::move(replies), seed.get<std::uint64_t>());
        replyJson(res, 200, json::object());
    });

    http_->Get("/_test/random-faults", [this](const Request& req, Response& res) {
        if (!admitTestRequest(req, res)) return;
        replyJson(res, 200, faults_.randomFigures());
    });

    http_->Post("/_test/clear-faults", [this](const Request& req, Response& res) {
        if (!admitTestRequest(req, res)) return;
        faults_.clear();
        replyJson(res, 200, json::object());
    });

    http_->Post("/_test/release-waits", [this](const Request& req, Response& res) {
        if (!admitTestRequest(req, res)) return;
        // In serveEndpoint, Delay and Stall faults wait through faults_.pause, and this call asks
        // faults_ to end those waits.
        faults_.releaseWaits();
        replyJson(res, 200, json::object());
    });

    http_->Post("/_test/folders", [this, ownerFor](const Request& req, Response& res, const ContentReader& reader) {
        if (!admitTestRequest(req, res)) return;
        auto body = readJsonObject(req, res, reader);
        if (!body) return;
        auto parent = stringMember(*body, "parentFolderId", res);
        if (!parent) return;
        auto name = stringMember(*body, "name", res);
        if (!name) return;
        std::string requested;
        // "userId" is optional, but when present it must be a string.
        if (body->contains("userId")) {
            auto user = stringMember(*body, "userId", res);
            if (!user) return;
            requested = *user;
        }
        const auto owner = ownerFor(requested, *parent);
        // Owner lookup also fails when the parent is top level and no user exists yet.
        if (!owner) return replyError(res, 400, "no such user or parent folder (create a user first)");
        try {
            replyJson(res, 200, json{{"cloudId", addFolder(*store_, *owner, *parent, *name)}});
        } catch (const std::invalid_argument& e) {
            replyError(res, 400, e.what());
        }
    });

    http_->Post("/_test/files", [this, ownerFor](const Request& req, Response& res, const ContentReader& reader) {
        if (!admitTestRequest(req, res)) return;
        // The file content is the body, so the parameters come from the query. Replies sent before
        // the body is read close the connection so that unread content is not taken as a request.
        res.set_header("Connection", "close");  // a refused body is not read
        if (!req.has_param("parentFolderId") || !req.has_param("name")) {
            return replyError(res, 400, "the query needs parentFolderId and name");
        }
        const std::string parent = req.get_param_value("parentFolderId");
        const std::string name = req.get_param_value("name");
        // An absent userId query reads as an empty string, so the owner falls back to the parent's
        // owner or the first user.
        const auto owner = ownerFor(req.get_param_value("userId"), parent);
        if (!owner) return replyError(res, 400, "no such user or parent folder (create a user first)");
        if (auto problem = itemNameProblem(name); !problem.empty()) return replyError(res, 400, problem);
        try {
            const AddedFile added = addFile(*store_, objects_, *owner, parent, name, [&](const auto& sink) {
                // Each received chunk is passed to addFile's sink, and the sink's result goes back
                // to the reader.
                return reader([&](const char* data, std::size_t size) { return sink(data, size); });
            });
            replyJson(res, 200, json{{"cloudId", added.cloudId}, {"fileUrl", added.fileUrl}});
        } catch (const std::invalid_argument& e) {
            replyError(res, 400, e.what());
        } catch (const std::exception& e) {
            // Any other failure, such as a storage error, gives 500.
            replyError(res, 500, e.what());
        }
    });

    // Changes as another device makes them; each answers the changed record.
    // Runs one change of a JSON body with "cloudId", an optional "lastModified" and the
    // string member `key` (none when null).
    auto jsonChange = [this, recordReply](const char* key, auto change) {
        // Builds one route handler per change. A null key skips reading a member, as delete does,
        // and `change` receives the id, the member's text and the optional lastModified.
        return [this, recordReply, key, change](const Request& req, Response& res, const ContentReader& reader) {
            if (!admitTestRequest(req, res)) return;
            auto body = readJsonObject(req, res, reader);
            if (!body) return;
            auto cloudId = stringMember(*body, "cloudId", res);
            if (!cloudId) return;
            std::string value;
            if (key != nullptr) {
                auto member = stringMember(*body, key, res);
                if (!member) return;
                value = *member;
            }
            std::optional<std::int64_t> lastModified;
            if (!lastModifiedMember(*body, lastModified, res)) return;
            try {
                replyJson(res, 200, recordReply(change(*cloudId, value, lastModified)));
            } catch (const std::invalid_argument& e) {
                replyError(res, 400, e.what());
            }
        };
    };
    http_->Post("/_test/rename", jsonChange("name", [this](const std::string& id, const std::string& name, auto when) {
                    return renameItem(*store_, id, name, when);
                }));
    http_->Post("/_test/move",
                jsonChange("parentFolderId", [this](const std::string& id, const std::string& parent, auto when) {
                    return moveItem(*store_, id, parent, when);
                }));
    http_->Post("/_test/delete", jsonChange(nullptr, [this](const std::string& id, const std::string&, auto when) {
                    return deleteItem(*store_, id, when);
                }));

    // The new content is the body, so cloudId and lastModified come from the query. The connection
    // closes so that an unread body is not taken as a request.
    http_->Post("/_test/replace", [this, recordReply](const Request& req, Response& res, const ContentReader& reader) {
        if (!admitTestRequest(req, res)) return;
        res.set_header("Connection", "close");  // a refused body is not read
        if (!req.has_param("cloudId")) return replyError(res, 400, "the query needs cloudId");
        std::optional<std::int64_t> lastModified;
        if (!lastModifiedParam(req, lastModified, res)) return;
        try {
            const LibraryRecord changed =
                replaceContent(*store_, objects_, req.get_param_value("cloudId"),
                               [&](const auto& sink) {
                                   return reader(
                                       [&](const char* data, std::size_t size) { return sink(data, size); });
                               },
                               lastModified);
            replyJson(res, 200, recordReply(changed));
        } catch (const std::invalid_argument& e) {
            replyError(res, 400, e.what());
        } catch (const std::exception& e) {
            replyError(res, 500, e.what());
        }
    });

    // A pre-signed GET URL of a stored object, as getDownloadUrl hands out (valid 10 minutes),
    // so that a benchmark can fetch the very object the client fetches with a plain HTTP tool.
    http_->Get(R"(/_test/object-url/(.+))", [this](const Request& req, Response& res) {
        if (!admitTestRequest(req, res)) return;
        // The capture group takes the whole rest of the path, slashes included, and
        // objectNameProblem then checks it.
        const std::string name = req.matches[1];
        if (auto problem = objectNameProblem(name); !problem.empty()) return replyError(res, 400, problem);
        if (!objects_.find(name)) return replyError(res, 404, "no stored object named \"" + name + "\"");
        const auto user = store_->firstUserId();
        if (!user) return replyError(res, 409, "the service has no user yet");
        // The URL is signed for the first user with 600 seconds of validity, matching the 10
        // minutes above. With no user yet the reply is 409.
        replyJson(res, 200, json{{"url", urlSigner_.sign(baseUrl(), "GET", name, nowMs() / 1000 + 600, *user)}});
    });

    http_->Get(R"(/_test/objects/(.+))", [this](const Request& req, Response& res) {
        if (!admitTestRequest(req, res)) return;
        const std::string name = req.matches[1];
        if (auto problem = objectNameProblem(name); !problem.empty()) return replyError(res, 400, problem);
        const auto path = objects_.find(name);
        if (!path) return replyError(res, 404, "no stored object named \"" + name + "\"");
        // O_NOFOLLOW refuses a symbolic link as the final component. O_CLOEXEC keeps the
        // descriptor out of child processes.
        const int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return replyError(res, 500, "cannot open the object");
        // Each copy of the content provider shares this descriptor, and it is closed when the last
        // copy is destroyed, also on the error return below.
        auto closer = std::shared_ptr<int>(new int(fd), [](int* p) {
            ::close(*p);
            delete p;
        });
        struct stat st {};
        // The length is fixed at fstat time. A later read that gets no bytes ends the transfer
        // with false.
        if (::fstat(fd, &st) != 0) return replyError(res, 500, "cannot read the object");
        res.set_content_provider(static_cast<std::size_t>(st.st_size), "application/octet-stream",
                                 [closer](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     char buffer[65536];
                                     ssize_t n;
                                     do {
                                         // Each call reads at most 64 KiB at the requested offset
                                         // and retries reads interrupted by a signal. httplib
                                         // calls again with a later offset for the rest.
                                         n = ::pread(*closer, buffer, std::min(length, sizeof buffer),
                                                     static_cast<off_t>(offset));
                                     } while (n < 0 && errno == EINTR);
                                     if (n <= 0) return false;
                                     return sink.write(buffer, static_cast<std::size_t>(n));
                                 });
    });

    http_->Post("/_test/expire-tokens", [this](const Request& req, Response& res, const ContentReader& reader) {
        if (!admitTestRequest(req, res)) return;
        auto body = readJsonObject(req, res, reader);
        if (!body) return;
        auto which = stringMember(*body, "which", res);
        if (!which) return;
        std::string userId;
        // With no userId, an empty string is passed to expireTokens.
        if (body->contains("userId")) {
            auto user = stringMember(*body, "userId", res);
            if (!user) return;
            userId = *user;
        }
        // "which" is checked only after userId, so a bad userId is reported first.
        if (*which == "access") {
            store_->expireTokens(TokenKind::Access, userId);
        } else if (*which == "user") {
            store_->expireTokens(TokenKind::User, userId);
        } else {
            return replyError(res, 400, "\"which\" must be \"access\" or \"user\"");
        }
        replyJson(res, 200, json::object());
    });
}

}  // namespace skyfold::emulator
