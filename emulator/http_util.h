// Small pieces of HTTP handling shared by the service, object and test routes.
// Stateless; safe from any worker thread.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace skyfold::emulator {

// Sets a JSON body (compact, UTF-8) with the given HTTP status.
void replyJson(httplib::Response& res, int status, const nlohmann::json& body);
// The envelope {"code", "data"} (plus "msg" when not empty), HTTP status 200.
void replyEnvelope(httplib::Response& res, int code, const nlohmann::json& data, const std::string& msg = {});
// Sends `text` with its full Content-Length but closes the connection after `cut` bytes.
void replyTruncated(httplib::Response& res, int status, std::string text, std::string contentType, std::int64_t cut);
// Closes the request's connection at once, without a reply: whatever the handler then
// answers is never sent. False when the connection could not be found.
bool dropConnection(const httplib::Request& req);

enum class BodyRead { Complete, TooLarge, Failed };
// Reads the whole request body into `body`, refusing (unread) one longer than `limit`.
BodyRead readBoundedBody(const httplib::Request& req, const httplib::ContentReader& reader, std::size_t limit,
                         std::string& body);

bool isLoopback(const std::string& address);

}  // namespace skyfold::emulator
