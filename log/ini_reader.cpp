/*
 * Looks up one key in one section of an INI file and returns its value, cut to kIniValueMax bytes,
 * or the caller's default. readIniString reads the file line by line. It strips blanks and
 * carriage returns with trim and matches section and key names with equalsNoCase. Every result,
 * found or default, passes through cutValue.
 */
#include "log/ini_reader.h"

#include <fstream>

namespace skyfold {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string cutValue(std::string_view value) {
    if (value.size() <= kIniValueMax) return std::string(value);
    // E.g. take a 1500-byte value whose byte 1023 is a continuation byte of a character starting
    // at byte 1022: it comes back as its first 1022 bytes.
    std::size_t n = kIniValueMax;
    // Do not split a UTF-8 sequence: back off over continuation bytes.
    while (n > 0 && (static_cast<unsigned char>(value[n]) & 0xC0) == 0x80) --n;
    return std::string(value.substr(0, n));
}

}  // namespace

std::string readIniString(const std::string& file, std::string_view section, std::string_view key,
                          std::string_view defaultValue) {
    std::string_view fallback = defaultValue;
    while (!fallback.empty() && fallback.back() == ' ') fallback.remove_suffix(1);

    std::ifstream in(file, std::ios::binary);
    if (!in) return cutValue(fallback);

    bool inSection = false;
    bool sectionSeen = false;
    std::string raw;
    bool first = true;
    while (std::getline(in, raw)) {
        std::string_view line = trim(raw);
        if (first && line.starts_with("\xEF\xBB\xBF")) line = trim(line.substr(3));  // UTF-8 mark of some editors
        first = false;
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            const std::string_view name =
                trim(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
            // The break fires only for a header met while still inside a matching section, so a
            // key's first occurrence there wins; any other header just switches inSection.
            if (sectionSeen && inSection) break;  // only the first matching section counts
            inSection = equalsNoCase(name, trim(section));
            sectionSeen = sectionSeen || inSection;
            continue;
        }
        if (!inSection) continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        if (!equalsNoCase(trim(line.substr(0, eq)), trim(key))) continue;
        std::string_view value = trim(line.substr(eq + 1));
        // Only a matching pair is stripped: "a b" gives a b, while 'x" is kept as written; a lone
        // quote character (size 1) is left alone.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        return cutValue(value);
    }
    return cutValue(fallback);
}

}  // namespace skyfold
