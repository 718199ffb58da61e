// Keeping credentials out of log text.
//
// Every function returns a copy fit for the log; none throws (bad input is masked whole
// rather than passed through). Reentrant.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace skyfold {

// The fixed text logged in place of a credential.
inline constexpr std::string_view CredentialMask = "***";

// A service reply for the log: the value of every member, at any depth, whose name
// contains "token" in any letter case ("access_token", "userToken", "refresh_token", ...)
// becomes "***", and string values that are URLs lose their query. A reply that is not JSON is scanned as text for `"…token…": value` pairs;
// whatever cannot be scanned safely is replaced by "***" whole.
std::string maskTokensInReply(std::string_view body);

// A form body (k=v&k=v) for the log with the value of every key containing "token" (any
// case) replaced by "***".
std::string maskTokensInForm(std::string_view form);

// `text` with every occurrence of each non-empty secret value replaced by "***": the last
// line of defence for texts whose shape is not known (a non-JSON reply, a form value that
// holds '&').
std::string maskSecretValues(std::string text, std::initializer_list<std::string_view> secrets);

// A URL for the log without its query part or fragment (pre-signed URLs carry their
// signature there).
std::string urlWithoutQuery(std::string_view url);

}  // namespace skyfold
