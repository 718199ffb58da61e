/*
 * Parses text values of the logger configuration and provides the INI-backed source that
 * Log_Cfg_T::read_source reads through. parseCfgNumber turns numeric text into an int, and
 * levelFromWord and styleFromWord map names through small word tables. splitCfgList breaks
 * include/exclude lists, and cfgFileMtime gives the stamp the reload check compares.
 * Log_Cfg_Heap_Reg must be opened before read; it keeps the section and absolute path that each
 * read hands to readIniString.
 */
#include "log/log_cfg.h"

#include <climits>
#include <cstdint>

namespace skyfold {
namespace {

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Each row holds all its accepted words in one string; lookUp splits it as it searches.
struct WordRow {
    std::string_view words;  // separated by "," or ";"
    int value;
};

constexpr WordRow kLevelWords[] = {
    {"low,warning", 7}, {"normal,medium,info", 15}, {"detail,debug", 63}, {"all,full", -1}, {"none", 0},
};
constexpr WordRow kStyleWords[] = {
    {"short,simple", 61}, {"long,normal", 126}, {"all,full", 255}, {"none", 256},
};

template <std::size_t N>
std::optional<int> lookUp(const WordRow (&rows)[N], std::string_view text) {
    const std::string word = lowerAscii(text);
    for (const WordRow& row : rows) {
        std::string_view rest = row.words;
        while (!rest.empty()) {
            const std::size_t cut = rest.find_first_of(",;");
            // Only the input is lower-cased, so table words must be lower case; e.g. "Info"
            // becomes info and matches a piece of the second level row.
            if (rest.substr(0, cut) == word) return row.value;
            if (cut == std::string_view::npos) break;
            rest.remove_prefix(cut + 1);
        }
    }
    return std::nullopt;
}

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

}  // namespace

int parseCfgNumber(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int base = 10;
    if (i < text.size() && text[i] == '0') {
        // Hex is chosen only when a hex digit follows the x; "0x" alone parses as octal 0 and
        // stops at the x.
        if (i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') && digitValue(text[i + 2]) < 16) {
            base = 16;
            i += 2;
        } else {
            base = 8;
        }
    }
    std::int64_t magnitude = 0;
    constexpr std::int64_t limit = static_cast<std::int64_t>(INT32_MAX) + 1;
    for (; i < text.size(); ++i) {
        const int d = digitValue(text[i]);
        if (d >= base) break;
        magnitude = magnitude * base + d;
        // Capping at limit+1 keeps magnitude*base+d well inside int64 and still marks the value as
        // too large for either sign; "-2147483648" reaches exactly limit and yields INT32_MIN.
        if (magnitude > limit) magnitude = limit + 1;  // saturates below
    }
    if (negative) {
        return magnitude >= limit ? INT32_MIN : static_cast<int>(-magnitude);
    }
    return magnitude > INT32_MAX ? INT32_MAX : static_cast<int>(magnitude);
}

std::optional<int> levelFromWord(std::string_view text) { return lookUp(kLevelWords, text); }
std::optional<int> styleFromWord(std::string_view text) { return lookUp(kStyleWords, text); }

std::vector<std::string> splitCfgList(std::string_view text) {
    std::vector<std::string> out;
    auto finish = [&](std::string_view piece) {
        while (!piece.empty() && static_cast<unsigned char>(piece.front()) >= 1 &&
               static_cast<unsigned char>(piece.front()) <= 32)
            piece.remove_prefix(1);
        while (!piece.empty() && static_cast<unsigned char>(piece.back()) >= 1 &&
               static_cast<unsigned char>(piece.back()) <= 32)
            piece.remove_suffix(1);
        if (piece.empty()) return;
        if (piece.size() > kLogListEntryMax) piece = piece.substr(0, kLogListEntryMax);
        out.emplace_back(piece);
    };
    char quote = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            // A quote opened by ' closes only at the next ', so separators inside it are kept; an
            // unclosed quote takes the rest into one piece. E.g. a, "b;c" ,d gives a, "b;c", d.
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == ',' || c == ';') {
            finish(text.substr(start, i - start));
            start = i + 1;
        }
    }
    finish(text.substr(start));
    return out;
}

std::int64_t cfgFileMtime(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

int Log_Cfg_Heap_Reg::open(std::string_view section, const char* file) {
    section_ = std::string(section);
    if (!file) {
        useFile_ = false;
        file_.clear();
        return kNotFound;
    }
    useFile_ = true;
    file_ = file;
    if (is_relative_log_path(file_)) file_ = module_dir(kLogModuleExecutable) + file_;
    return 0;
}

int Log_Cfg_Heap_Reg::read(std::string_view key, std::string& out) const {
    if (!useFile_) return kNotFound;
    // Passing out as the default leaves it unchanged, apart from trailing spaces and the length
    // cut, when the key is missing.
    out = readIniString(file_, section_, key, out);
    return 0;
}

}  // namespace skyfold
