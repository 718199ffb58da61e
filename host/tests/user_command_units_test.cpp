// The pieces of the user commands that need no running client: the progress texts and the
// status request's place among the command messages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/command_message.h"
#include "host/command_pipe_server.h"
#include "host/desktop_icon.h"
#include "host/progress_text.h"
#include "host/shared_state.h"
#include "host/status_report.h"
#include "host/transfer_settings.h"

namespace skyfold {
namespace {

// progressBar draws 20 cells of 5% each, rounded down: 45 of 100 fills 9 cells. (2^40)-1 of 2^40
// must show 99% with 19 cells, so the arithmetic must neither overflow nor round up to done.
TEST(ProgressTextTest, BarsAndByteCounts) {
    struct Case {
        std::uint64_t done, total;
        const char* bar;
    };
    const Case bars[] = {
        {0, 100, "[--------------------]   0%"},
        {45, 100, "[#########-----------]  45%"},
        {100, 100, "[####################] 100%"},
        {150, 100, "[####################] 100%"},  // more than the total shows as done
        {5, 0, "[--------------------]   0%"},      // an unknown total never divides by zero
        {(1ull << 40) - 1, 1ull << 40, "[###################-]  99%"},
    };
    for (const auto& c : bars) EXPECT_EQ(progressBar(c.done, c.total), c.bar) << c.done << "/" << c.total;

    // byteCount keeps whole bytes below 1024 and otherwise shows one decimal in the largest binary
    // unit: 1536 becomes 1.5 KiB, and 5 times 2^40 becomes 5.0 TiB.
    const std::pair<std::uint64_t, const char*> sizes[] = {
        {0, "0 B"}, {1023, "1023 B"}, {1536, "1.5 KiB"}, {3 * 1024 * 1024, "3.0 MiB"}, {5ull << 40, "5.0 TiB"}};
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(byteCount(bytes), text);
}

// The text is in UTC and ends in Z. parseIsoTime accepts only that exact form and rejects a space
// in place of T as well as any trailing text.
TEST(ProgressTextTest, IsoTimesRoundTrip) {
    const auto t = std::chrono::system_clock::from_time_t(1797000000);
    std::chrono::system_clock::time_point back;
    ASSERT_TRUE(parseIsoTime(isoTimeText(t), back));
    EXPECT_EQ(back, t);
    EXPECT_EQ(isoTimeText(t), "2026-12-11T14:40:00Z");
    EXPECT_FALSE(parseIsoTime("2026-12-10 13:20:00", back));
    EXPECT_FALSE(parseIsoTime("2026-12-10T13:20:00Zjunk", back));
}

// answerCommandMessage answers only a message whose text equals StatusRequestText exactly. The
// reply must carry the six listed keys, and with no drive connected in this process it reports the
// drive as not connected.
TEST(StatusRequestTest, OnlyTheExactRequestIsAnsweredAndStopStillStops) {
    // A status request is answered with the JSON and changes nothing.
    const std::string reply = answerCommandMessage(encodeCommandMessage(std::wstring(StatusRequestText)));
    const auto status = nlohmann::json::parse(reply);
    for (const char* key : {"drive", "service", "userId", "tasks", "transfers", "errors"})
        EXPECT_TRUE(status.contains(key)) << key;
    EXPECT_EQ(status["drive"]["connected"], false);
    EXPECT_FALSE(stopRequested.load());

    // Forwarded command lines keep their old meaning and get no reply.
    for (const wchar_t* text : {L"", L"status --json", L"statuses", L"x status"})
        EXPECT_EQ(answerCommandMessage(encodeCommandMessage(text)), "") << static_cast<int>(std::wstring(text).size());
    // The empty text and the three near-misses (with a flag, a longer word, a prefix) must not set
    // the stop flag either.
    EXPECT_FALSE(stopRequested.load());
    // A forwarded command line carrying -stop still sets stopRequested and, like the other
    // forwarded lines, gets an empty reply.
    EXPECT_EQ(answerCommandMessage(encodeCommandMessage(L"status -stop")), "");
    EXPECT_TRUE(stopRequested.load());
}

// formatStatus lists the first tasks and counts the rest: 7 tasks with 2 shown gives "... and 5
// more". Attempts appear only when nonzero. A transfer line combines the bar, the byte counts and
// the speed: 1 MiB of 4 MiB is 25%, and 524288 bytes per second is 512.0 KiB/s.
TEST(StatusFormatTest, PlainLinesSayWhatTheJsonSays) {
    const auto status = nlohmann::json::parse(R"({
        "drive": {"path": "/home/u/BrivonDrive", "connected": false},
        "service": {"lastRequest": "2026-12-10T13:20:00Z", "answered": false, "lastAnswer": null},
        "userId": null,
        "tasks": {"count": 7, "first": [{"path": "/home/u/BrivonDrive/我的书架/a.pdf", "kind": "upload", "attempts": 2},
                                        {"path": "/home/u/BrivonDrive/我的文库/b", "kind": "delete", "attempts": 0}]},
        "transfers": [{"path": "/home/u/BrivonDrive/我的文库/c.epub", "completed": 1048576, "total": 4194304,
                       "bytesPerSecond": 524288}],
        "errors": [{"time": "2026-12-10T13:20:00Z", "text": "HTTP Error: timeout"}]
    })");
    const std::string text = formatStatus(status);
    for (const char* line : {"Drive: not connected (/home/u/BrivonDrive)\n", "Service: did not answer the last request (",
                             "last answer: never\n", "User: not signed in\n", "Waiting tasks: 7\n",
                             "  upload  /home/u/BrivonDrive/我的书架/a.pdf  (failed attempts: 2)\n",
                             "  delete  /home/u/BrivonDrive/我的文库/b\n", "  ... and 5 more\n", "Downloads running: 1\n",
                             "    [#####---------------]  25%  1.0 MiB / 4.0 MiB  512.0 KiB/s\n",
                             "  HTTP Error: timeout\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// kibPerSecond accepts only plain decimal digits up to 10000000 and multiplies by 1024, so 100
// gives 102400. Signs, fractions, suffixes, spaces, empty text and larger values all give nullopt.
TEST(TransferSettingsTest, LimitsComeFromTheEnvironmentThenTheSettingsFile) {
    const std::pair<const char*, std::optional<std::uint64_t>> texts[] = {
        {"0", 0}, {"100", 102400}, {"10000000", 10240000000ull}, {"", std::nullopt}, {"-1", std::nullopt},
        {"1.5", std::nullopt}, {"12k", std::nullopt}, {" 5", std::nullopt}, {"10000001", std::nullopt},
        {"99999999999999999999999", std::nullopt}};
    for (const auto& [text, bytes] : texts) EXPECT_EQ(kibPerSecond(text), bytes) << text;

    ::unsetenv("SKYFOLD_MAX_UPLOAD_KBPS");
    ::unsetenv("SKYFOLD_MAX_DOWNLOAD_KBPS");
    // The settings file is read line by line: a trailing \r is tolerated, unrelated keys are
    // ignored, and a repeated key takes its last value.
    const std::string file = "userId=u\nmax_upload_kbps=50\r\nmax_download_kbps=7\nmax_download_kbps=8\n";
    TransferLimits limits = transferLimits(file);
    EXPECT_EQ(limits.uploadBytesPerSecond, 50u * 1024);
    EXPECT_EQ(limits.downloadBytesPerSecond, 8u * 1024);  // the last line wins
    ::setenv("SKYFOLD_MAX_UPLOAD_KBPS", "0", 1);           // the environment turns the file's off
    ::setenv("SKYFOLD_MAX_DOWNLOAD_KBPS", "lots", 1);      // not a number: the file's holds
    // A variable that parses wins over the file even when it is 0, which turns the limit off; a
    // variable that does not parse leaves the file's value in place.
    limits = transferLimits(file);
    EXPECT_EQ(limits.uploadBytesPerSecond, 0u);
    EXPECT_EQ(limits.downloadBytesPerSecond, 8u * 1024);
    EXPECT_EQ(transferLimits("max_upload_kbps_x=5\nmax_upload_kbps=\n").uploadBytesPerSecond, 0u);
    ::unsetenv("SKYFOLD_MAX_UPLOAD_KBPS");
    ::unsetenv("SKYFOLD_MAX_DOWNLOAD_KBPS");
}

// iconStateFor picks one kind by priority: a missing userId (sign in) first, then unseen
// refused-file notices, then the pause, then offline, then syncing, then in sync. Offline means
// the address is unreachable, or the last request went unanswered and reachableSince is not later
// than that request.
TEST(DesktopIconStateTest, TheStatusDecidesTheIconInOrderOfWhatMattersMost) {
    using Kind = StatusIconState::Kind;
    const auto base = nlohmann::json::parse(R"({
        "drive": {"path": "/home/u/BrivonDrive", "connected": true},
        "service": {"lastRequest": "2026-12-10T13:20:00Z", "answered": true, "lastAnswer": "2026-12-10T13:20:00Z"},
        "userId": "u1", "paused": false, "tasks": {"count": 0, "first": []}, "transfers": [], "errors": []
    })");
    const auto before = std::chrono::system_clock::from_time_t(1796900000);  // 2026-12-09
    const auto after = std::chrono::system_clock::from_time_t(1797100000);   // 2026-12-12
    struct Case {
        const char* name;
        nlohmann::json patch;
        bool reachable;
        std::optional<std::chrono::system_clock::time_point> reachableSince;
        std::uint64_t unseen;
        Kind kind;
        const char* tooltipStart;
    };
    const Case cases[] = {
        {"idle", {}, true, {}, 0, Kind::InSync, "In sync"},
        {"tasks waiting", {{"tasks", {{"count", 3}, {"first", nlohmann::json::array()}}}}, true, {}, 0, Kind::Syncing,
         "Syncing: 3 tasks waiting"},
        {"download", {{"transfers", {{{"path", "/a"}, {"completed", 1048576}, {"total", 4194304}, {"bytesPerSecond", 1}}}}},
         true, {}, 0, Kind::Syncing, "Syncing: 0 tasks waiting, 1 download 25% (1.0 MiB of 4.0 MiB)"},
        {"address refuses", {}, false, {}, 0, Kind::Offline, "Offline"},
        {"last request unanswered", {{"service", {{"lastRequest", "2026-12-10T13:20:00Z"}, {"answered", false}}}}, true,
         {}, 0, Kind::Offline, "Offline"},
        {"unanswered, but before the address came back",
         {{"service", {{"lastRequest", "2026-12-10T13:20:00Z"}, {"answered", false}}}}, true, after, 0, Kind::InSync,
         "In sync"},
        {"unanswered after it came back", {{"service", {{"lastRequest", "2026-12-10T13:20:00Z"}, {"answered", false}}}},
         true, before, 0, Kind::Offline, "Offline"},
        {"paused beats offline", {{"paused", true}}, false, {}, 0, Kind::Paused, "Paused: 0 tasks wait"},
        {"refused files beat the pause", {{"paused", true}}, true, {}, 2, Kind::Attention, "2 files need a look: why"},
        {"sign-in beats everything", {{"userId", nullptr}, {"paused", true}}, false, {}, 2, Kind::Attention, "Sign in needed"},
    };
    for (const Case& c : cases) {
        IconInputs inputs;
        inputs.status = base;
        // The empty patch in the first cases is a null json rather than an object, hence the
        // check. merge_patch merges recursively, so a "service" patch keeps lastAnswer, and a null
        // value, as for userId, removes the key.
        if (c.patch.is_object()) inputs.status.merge_patch(c.patch);
        inputs.serviceReachable = c.reachable;
        inputs.reachableSince = c.reachableSince;
        inputs.unseenNotices = c.unseen;
        // Every case gets the same last notice, which the attention tooltip quotes after the
        // count, as in "2 files need a look: why".
        inputs.lastNotice = "why";
        const StatusIconState state = iconStateFor(inputs);
        EXPECT_EQ(state.kind, c.kind) << c.name;
        EXPECT_EQ(state.tooltip.rfind(c.tooltipStart, 0), 0u) << c.name << ": " << state.tooltip;
        // The paused flag follows the status JSON whichever kind wins, and the first status line
        // describes the drive in every case.
        EXPECT_EQ(state.paused, inputs.status.value("paused", false)) << c.name;
        ASSERT_FALSE(state.statusLines.empty()) << c.name;
        EXPECT_EQ(state.statusLines.front(), "Drive: connected at /home/u/BrivonDrive") << c.name;
    }
}

}  // namespace
}  // namespace skyfold
