/*
 * Adds a folder to the desktop search's indexed list by editing a GSettings string-array key
 * through the gsettings program. The current value is read with get and parsed from GVariant text
 * into strings. The normalised folder is appended, the list is printed back into GVariant text and
 * written with set, and a second get confirms that the value was kept. Schemas are tried in order,
 * and the first whose get succeeds is the only one read or changed.
 */
#include "platform/search_index.h"

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.h"
#include "platform/text.h"

namespace skyfold {
namespace {

constexpr auto kGsettingsTimeout = std::chrono::seconds(5);
constexpr const char* kKey = "index-recursive-directories";
constexpr const char* kSchemas[] = {
    "org.freedesktop.Tracker3.Miner.Files",
    "org.freedesktop.Tracker.Miner.Files",
};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Text that does not come back byte for byte from a round trip through wide text, or that holds a
// NUL, is refused.
bool validUtf8(std::string_view s) { return wideToUtf8(utf8ToWide(s)) == s && s.find('\0') == s.npos; }

// Parses the text form of a GVariant string array as gsettings prints it:
// "['a', \"b'c\"]" or "@as []". nullopt for anything else.
std::optional<std::vector<std::string>> parseStringArray(std::string_view text) {
    auto skipSpace = [&text] {
        while (!text.empty() && (text[0] == ' ' || text[0] == '\t' || text[0] == '\n' || text[0] == '\r'))
            text.remove_prefix(1);
    };
    skipSpace();
    // The "@as" type annotation is optional, so both "@as []" and "['x']" parse.
    if (text.substr(0, 3) == "@as") text.remove_prefix(3);
    skipSpace();
    if (text.empty() || text[0] != '[') return std::nullopt;
    text.remove_prefix(1);
    std::vector<std::string> items;
    skipSpace();
    if (!text.empty() && text[0] == ']') {
        text.remove_prefix(1);
    } else {
        for (;;) {
            skipSpace();
            // Each element must open with a quote, so a trailing comma, as in "['a',]", fails
            // here.
            if (text.empty() || (text[0] != '\'' && text[0] != '"')) return std::nullopt;
            const char quote = text[0];
            text.remove_prefix(1);
            std::string item;
            for (;;) {
                if (text.empty()) return std::nullopt;
                const char c = text[0];
                text.remove_prefix(1);
                if (c == quote) break;
                if (c != '\\') {
                    item += c;
                    continue;
                }
                if (text.empty()) return std::nullopt;
                const char e = text[0];
                text.remove_prefix(1);
                switch (e) {
                    case '\\': case '\'': case '"': item += e; break;
                    case 'n': item += '\n'; break;
                    case 't': item += '\t'; break;
                    case 'r': item += '\r'; break;
                    case 'b': item += '\b'; break;
                    case 'f': item += '\f'; break;
                    case 'v': item += '\v'; break;
                    case 'a': item += '\a'; break;
                    case 'u': case 'U': {
                        const std::size_t digits = e == 'u' ? 4 : 8;
                        if (text.size() < digits) return std::nullopt;
                        std::uint32_t cp = 0;
                        for (std::size_t i = 0; i < digits; ++i) {
                            const int h = hexValue(text[i]);
                            if (h < 0) return std::nullopt;
                            cp = cp * 16 + static_cast<std::uint32_t>(h);
                        }
                        text.remove_prefix(digits);
                        if (cp == 0 || cp > 0x10FFFF) return std::nullopt;
                        item += wideToUtf8(std::wstring(1, static_cast<wchar_t>(cp)));
                        break;
                    }
                    default: return std::nullopt;
                }
            }
            items.push_back(std::move(item));
            skipSpace();
            if (text.empty()) return std::nullopt;
            if (text[0] == ']') {
                text.remove_prefix(1);
                break;
            }
            if (text[0] != ',') return std::nullopt;
            text.remove_prefix(1);
        }
    }
    skipSpace();
    // Anything after the closing bracket makes the whole text unreadable, so a value that was only
    // partly understood is never rewritten.
    if (!text.empty()) return std::nullopt;
    return items;
}

std::string formatStringArray(const std::vector<std::string>& items) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "@as [";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += ", ";
        out += '\'';
        for (unsigned char c : items[i]) {
            if (c == '\\' || c == '\'') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c < 0x20 || c == 0x7f) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xf];
            } else {
                out += static_cast<char>(c);
            }
        }
        out += '\'';
    }
    out += ']';
    return out;
}

// Only trailing slashes are removed: a lone "/" is kept, and "/a/b//" becomes "/a/b".
std::string withoutTrailingSlash(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// Entries are trimmed the same way, so "/a/b/" in the store matches a wanted "/a/b".
bool listed(const std::vector<std::string>& items, const std::string& folder) {
    for (const auto& i : items)
        if (withoutTrailingSlash(i) == folder) return true;
    return false;
}

// A timeout takes precedence over a spawn error, and a program that ran and failed gives E_FAIL.
HRESULT failureOf(const ProgramResult& r) {
    if (r.timedOut) return hresultFromWin32(ERROR_TIMEOUT);
    if (r.spawnError != 0) return hresultFromErrno(r.spawnError);
    return E_FAIL;
}

}  // namespace

HRESULT addFolderToSearchIndex(const std::filesystem::path& folder) {
    try {
        if (!folder.is_absolute() || !validUtf8(folder.native())) return E_INVALIDARG;
        // For example "/home/u/./docs/" becomes "/home/u/docs", which is the form both looked for
        // and written into the list.
        const std::string wanted = withoutTrailingSlash(folder.lexically_normal().native());

        for (const char* schema : kSchemas) {
            const ProgramResult current = runProgram({"gsettings", "get", schema, kKey}, kGsettingsTimeout);
            // When gsettings itself is missing, no supported search can be reached, so the other
            // schemas are not tried.
            if (current.spawnError == ENOENT) return REGDB_E_CLASSNOTREG;  // no GSettings at all
            // Any other failure to run or finish ends the call; only a clean non-zero exit moves
            // on to the next schema.
            if (current.timedOut || current.spawnError != 0) return failureOf(current);
            if (current.exitCode != 0) continue;  // this search is not installed

            auto items = parseStringArray(current.output);
            if (!items) return E_FAIL;  // never overwrite a list that could not be read
            if (listed(*items, wanted)) return S_OK;
            // The new folder goes last, and every entry already listed is written back unchanged
            // in its place.
            items->push_back(wanted);
            const ProgramResult set =
                runProgram({"gsettings", "set", schema, kKey, formatStringArray(*items)}, kGsettingsTimeout);
            if (!set.succeeded()) return failureOf(set);

            // gsettings falls back to a memory-only store when it cannot reach the real one and
            // still reports success: only a fresh read shows whether the change was kept.
            const ProgramResult check = runProgram({"gsettings", "get", schema, kKey}, kGsettingsTimeout);
            if (!check.succeeded()) return failureOf(check);
            auto stored = parseStringArray(check.output);
            return stored && listed(*stored, wanted) ? S_OK : E_FAIL;
        }
        // Reached only when every schema's get exited non-zero.
        return REGDB_E_CLASSNOTREG;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace skyfold
