/*
 * Makes log copies of replies, form bodies and free text with credential values replaced by
 * CredentialMask. A reply is parsed as JSON and walked by maskJson or, if parsing fails, scanned
 * by maskLooseText; namesToken decides what counts as a credential name on every path.
 */
#include "cloud/log_masking.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace skyfold {
namespace {

// Case-insensitive substring test: "userToken" and "REFRESH_TOKEN" both match.
bool namesToken(std::string_view name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("token") != std::string::npos;
}

void maskJson(nlohmann::json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            // A matching member is masked whatever its type, so an object under "tokens" is
            // replaced whole rather than searched.
            if (namesToken(it.key()))
                it.value() = std::string(CredentialMask);
            else
                maskJson(it.value());
        }
    } else if (value.is_array()) {
        for (auto& element : value) maskJson(element);
    } else if (value.is_string()) {
        // A pre-signed URL carries its signature in the query: log it without.
        const auto& text = value.get_ref<const std::string&>();
        if (text.find("://") != std::string::npos && text.find_first_of("?#") != std::string::npos)
            value = urlWithoutQuery(text);
    }
}

// Text that is not JSON (an HTML error page, a truncated reply): mask every quoted name
// containing "token" that is followed by a colon, up to the next ',' '}' or line end.
std::string maskLooseText(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            out.push_back(text[i++]);
            continue;
        }
        std::size_t close = text.find('"', i + 1);
        if (close == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        std::string_view name = text.substr(i + 1, close - i - 1);
        out.append(text.substr(i, close - i + 1));
        i = close + 1;
        std::size_t j = i;
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
        // The value is masked only when optional spaces or tabs and then a ':' follow the quoted
        // name.
        if (namesToken(name) && j < text.size() && text[j] == ':') {
            std::size_t end = text.find_first_of(",}\r\n", j + 1);
            if (end == std::string_view::npos) end = text.size();
            // The spaces, colon and value up to the next ',' '}' or line end are replaced, and
            // that stop character is copied on the next pass: "token" : "abc", becomes
            // "token":"***",.
            out.append(":\"").append(CredentialMask).append("\"");
            i = end;
        }
    }
    return out;
}

}  // namespace

std::string maskTokensInReply(std::string_view body) {
    try {
        nlohmann::json parsed = nlohmann::json::parse(body);
        maskJson(parsed);
        return parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        return maskLooseText(body);
    }
}

std::string maskTokensInForm(std::string_view form) {
    std::string out;
    std::size_t start = 0;
    // Looping while start <= size gives an empty form or a trailing '&' one last empty pair, so
    // "a=1&" comes back as "a=1&"; "a=1&userToken=x" gives "a=1&userToken=***".
    while (start <= form.size()) {
        std::size_t amp = form.find('&', start);
        if (amp == std::string_view::npos) amp = form.size();
        std::string_view pair = form.substr(start, amp - start);
        std::size_t eq = pair.find('=');
        if (!out.empty() || start > 0) out.push_back('&');
        // A pair without '=' is copied unchanged even when its name contains token.
        if (eq != std::string_view::npos && namesToken(pair.substr(0, eq))) {
            out.append(pair.substr(0, eq + 1)).append(CredentialMask);
        } else {
            out.append(pair);
        }
        start = amp + 1;
    }
    return out;
}

std::string maskSecretValues(std::string text, std::initializer_list<std::string_view> secrets) {
    for (std::string_view secret : secrets) {
        if (secret.empty()) continue;
        // Searching resumes after the inserted mask, so the mask text itself is not searched
        // again.
        for (std::size_t p = 0; (p = text.find(secret, p)) != std::string::npos; p += CredentialMask.size())
            text.replace(p, secret.size(), CredentialMask);
    }
    return text;
}

std::string urlWithoutQuery(std::string_view url) {
    return std::string(url.substr(0, url.find_first_of("?#")));
}

}  // namespace skyfold
