/*
 * Implements the campaign helpers: repeatable file contents, lookups in the cloud's JSON records,
 * /proc readings of a running client, a scan of the sandbox for leftover secrets, and the Stage
 * fixture. Stage keeps the settings text from its construction, and expectNoSecretsLeft later
 * checks the tokens of both that text and the current file. expectSaved combines liveChildren with
 * the server's stored objects to count lost and duplicate files. The /proc helpers answer -1 or an
 * empty result instead of throwing when a process cannot be read.
 */
#include "tests/campaigns/campaign_support.h"
#include "tests/support/programs.h"

#include <gtest/gtest.h>

#include "cloud/hashing.h"
#include "cloud/user_info.h"
#include "platform/text.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

namespace skyfold::campaign {

bool fullSize() {
    const char* value = std::getenv("SKYFOLD_CAMPAIGN");
    // Only the exact value "full" counts; an unset variable or any other value selects the smaller
    // size.
    return value != nullptr && std::string(value) == "full";
}

std::string contentFor(std::uint64_t seed, std::size_t size) {
    // The engine state depends only on the seed, so a campaign can rebuild the expected bytes at
    // check time.
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + 1);
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t v = rng();
        // Each 64-bit draw fills eight bytes, lowest byte first, and the last draw is cut short.
        // For example, size 10 uses two draws and keeps two bytes of the second.
        for (std::size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
    }
    return out;
}

std::vector<nlohmann::json> liveChildren(const nlohmann::json& records, const std::string& folderId,
                                         const std::string& name) {
    std::vector<nlohmann::json> out;
    for (const auto& r : records) {
        // A record without "status" defaults to 1 and so never counts as live. A missing parent or
        // name reads as "" and matches only an empty argument.
        if (r.value("parentFolderId", "") == folderId && r.value("name", "") == name && r.value("status", 1) == 0)
            out.push_back(r);
    }
    return out;
}

std::string folderId(const nlohmann::json& records, const std::string& name) {
    for (const auto& r : records) {
        // The parent is not checked, so the first live folder of that name in record order wins.
        if (r.value("name", "") == name && r.value("fileType", 1) == 0 && r.value("status", 1) == 0)
            return r.value("cloudId", "");
    }
    return {};
}

std::optional<nlohmann::json> recordById(const nlohmann::json& records, const std::string& cloudId) {
    for (const auto& r : records) {
        if (r.value("cloudId", "") == cloudId) return r;
    }
    return std::nullopt;
}

std::string cloudIdOf(const fs::path& file) { return testsupport::xattr(file, "user.cloud.id"); }

bool mounted(const fs::path& path) {
    std::ifstream in("/proc/self/mounts");
    std::string device, point;
    std::string rest;
    // Each mounts line starts with device and mount point; the rest is read into `rest` and
    // ignored. The point must equal path.string() exactly.
    while (in >> device >> point && std::getline(in, rest)) {
        if (point == path.string()) return true;
    }
    return false;
}

namespace {

// A "Name:   value kB" line of /proc/PID/status; -1 when there is none.
long statusKb(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The name must be followed directly by ':', so a longer key sharing its start is not
        // taken. strtol skips the padding and stops before " kB", so "VmRSS:   1234 kB" gives
        // 1234.
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':')
            return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
    return -1;
}

}  // namespace

// This gives -1 both when the status file cannot be opened, as for a process that has ended, and
// when the line is absent.
long residentKb(pid_t pid) { return statusKb(pid, "VmRSS"); }
long peakResidentKb(pid_t pid) { return statusKb(pid, "VmHWM"); }

bool resetPeakResident(pid_t pid) {
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
    out.flush();
    // The stream state after the flush reports both a failed open and a write the kernel refused.
    return static_cast<bool>(out);
}

namespace {

// The targets of the process's open descriptors, by number; nullopt when they cannot be read.
std::optional<std::vector<std::pair<std::string, std::string>>> descriptors(pid_t pid) {
    std::vector<std::pair<std::string, std::string>> out;
    std::error_code ec;
    // The error_code overloads end the loop at the first error instead of throwing. An unreadable
    // link only leaves its target empty, because linkError is ignored.
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code linkError;
        out.emplace_back(it->path().filename().string(), fs::read_symlink(it->path(), linkError).string());
    }
    // An error part-way through discards the partial list.
    if (ec) return std::nullopt;
    return out;
}

}  // namespace

long openSocketsAndPipes(pid_t pid) {
    const auto all = descriptors(pid);
    if (!all) return -1;
    return static_cast<long>(std::count_if(all->begin(), all->end(), [](const auto& d) {
        // rfind with position 0 is a prefix test on targets such as "socket:[…]" and "pipe:[…]".
        return d.second.rfind("socket:", 0) == 0 || d.second.rfind("pipe:", 0) == 0;
    }));
}

std::string descriptorTargets(pid_t pid) {
    std::string text;
    // An unreadable descriptor list prints as empty text rather than failing.
    for (const auto& [number, target] : descriptors(pid).value_or(std::vector<std::pair<std::string, std::string>>{}))
        text += number + " -> " + target + "\n";
    return text;
}

long openDescriptors(pid_t pid) {
    std::error_code ec;
    long n = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return ec ? -1 : n;
}

std::vector<std::string> secretsFound(const fs::path& root, const fs::path& skip,
                                      const std::vector<std::pair<std::string, std::string>>& secrets,
                                      std::size_t& scanned) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Only files whose direct parent is `skip` are left out; files in folders below it are
        // still read.
        if (!it->is_regular_file() || it->path().parent_path() == skip) continue;
        std::ifstream in(it->path(), std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        ++scanned;
        for (const auto& [what, value] : secrets) {
            // An empty secret would match every file, so it is skipped here, and the length check
            // in expectNoSecretsLeft reports it instead.
            if (value.empty()) continue;
            // Both the UTF-8 bytes and their UTF-16LE re-encoding are searched, so wide-string
            // writes are caught too.
            if (text.find(value) != std::string::npos || text.find(encodeUtf16le(utf8ToWide(value))) != std::string::npos)
                found.push_back(it->path().string() + ": " + what);
        }
    }
    return found;
}

unsigned modeOf(const fs::path& file) {
    struct stat st {};
    // The masked mode is at most 07777, so 0xFFFF never equals a real mode and fails any mode
    // expectation.
    return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
}

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string linesNaming(const std::string& text, const std::vector<std::string>& needles, std::size_t maxLines) {
    std::string found;
    std::size_t lines = 0, start = 0;
    while (start < text.size() && lines < maxLines) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        for (const std::string& needle : needles) {
            // Empty needles are skipped because they would match every line. The break keeps a
            // line from being added twice when several needles match it.
            if (needle.empty() || line.find(needle) == std::string_view::npos) continue;
            found.append(line).push_back('\n');
            ++lines;
            break;
        }
        // After the last line, end is text.size(), so start passes the end and the loop stops. A
        // final line without '\n' is still examined.
        start = end + 1;
    }
    return found;
}

std::size_t expectNoSecretsLeft(const fs::path& sandboxRoot, const fs::path& settingsFile,
                                const std::string& firstSettings, const std::string& appSecret,
                                const fs::path& taskFile, const fs::path& logFile) {
    const fs::path firstCopy = sandboxRoot / "settings-at-start";
    // readUserInfo reads from a file, so the start text is written out briefly and removed once it
    // is parsed.
    std::ofstream(firstCopy, std::ios::binary) << firstSettings;
    UserInfo first, now;
    EXPECT_TRUE(readUserInfo(first, firstCopy));
    fs::remove(firstCopy);
    EXPECT_TRUE(readUserInfo(now, settingsFile));
    const std::vector<std::pair<std::string, std::string>> secrets = {
        {"access token", first.token},          {"user token", first.userToken},
        {"refresh token", first.refresh_token}, {"access token now", now.token},
        {"user token now", now.userToken},      {"refresh token now", now.refresh_token},
        {"application secret", appSecret},
    };
    // Every secret must be at least 8 bytes, so an empty or short token cannot pass the scan by
    // matching nothing.
    for (const auto& [what, value] : secrets) EXPECT_GE(value.size(), 8u) << what;
    std::size_t scanned = 0;
    // The settings folder is skipped because the settings file itself must hold the tokens.
    for (const auto& hit : secretsFound(sandboxRoot, settingsFile.parent_path(), secrets, scanned))
        ADD_FAILURE() << "a secret was left in a file: " << hit;
    EXPECT_EQ(modeOf(settingsFile), 0600u);
    EXPECT_EQ(modeOf(taskFile), 0600u);
    EXPECT_EQ(modeOf(logFile), 0600u);
    return scanned;
}

Stage::Stage() {
    // When the server did not start, the stage stays without a user, settings text or shelfId.
    if (!server.started()) return;
    server.createUser(settingsFile);
    firstSettings = readText(settingsFile);
    // shelfId stays "" when the server's records hold no live folder of that name.
    shelfId = folderId(server.records(), "我的书架");
}

hosttest::StartOptions Stage::clientOptions(std::vector<std::string> environment) const {
    hosttest::StartOptions options;
    // The secret comes first, and the caller's entries are appended after it.
    options.addEnvironment = {"SKYFOLD_APP_SECRET=" + server.appSecret()};
    options.addEnvironment.insert(options.addEnvironment.end(), environment.begin(), environment.end());
    return options;
}

bool Stage::serving() const {
    // The check counts as serving once listing the shelf exits with 0, polled for up to 60 s.
    return testsupport::eventually([&] { return testsupport::run({"ls", shelf.string()}).exitCode == 0; },
                                   std::chrono::seconds(60));
}

std::size_t Stage::expectNoSecretsLeft() {
    return campaign::expectNoSecretsLeft(box.root(), settingsFile, firstSettings, server.appSecret(), taskFile, logFile);
}

std::string lastLines(const std::string& text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    // The cut moves to just past the next newline so the output starts on a whole line. For
    // example, 30000 bytes with maxBytes 20000 search from byte 10000; if no newline follows, the
    // raw last 20000 bytes are returned.
    const std::size_t from = text.find('\n', text.size() - maxBytes);
    return from == std::string::npos ? text.substr(text.size() - maxBytes) : text.substr(from + 1);
}

void expectSaved(testsupport::CloudServer& server, const nlohmann::json& records, const std::string& folderId,
                 const std::string& name, const std::string& content, SavedTally& tally) {
    const std::vector<nlohmann::json> saved = liveChildren(records, folderId, name);
    EXPECT_FALSE(saved.empty()) << name << " is not saved";
    if (saved.empty()) {
        ++tally.lost;
        return;
    }
    // For example, three live records of one name add 2 duplicates.
    tally.duplicates += static_cast<int>(saved.size()) - 1;
    for (const nlohmann::json& record : saved) {
        EXPECT_EQ(record.value("fileMd5", ""), md5Hex(content)) << name;
        const std::string object = server.object(record.value("fileUrl", ""));
        EXPECT_EQ(object.size(), content.size()) << name;
        EXPECT_TRUE(object == content) << name << ": the stored object holds other bytes";
        // Each differing record adds one, so a single name can raise lost more than once.
        if (object != content) ++tally.lost;
    }
}

}  // namespace skyfold::campaign
