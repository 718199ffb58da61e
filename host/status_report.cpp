/*
 * Builds the status JSON inside the running client, and on the command side fetches that JSON over
 * the command socket and prints it. collectStatus writes the keys drive, service, userId, tasks,
 * transfers and errors. formatStatus reads the same keys back and falls back to empty text, 0,
 * "never" or "not signed in" when one is missing or of another type. The two sides agree only
 * through these key names, so renaming a key means changing both.
 */
#include "host/status_report.h"

#include <chrono>
#include <cstdio>
#include <sstream>

#include "cloud/cloud_api.h"
#include "host/command_message.h"
#include "host/process_cloud.h"
#include "host/progress_text.h"
#include "host/sync_folders.h"
#include "log/recent_errors.h"
#include "platform/command_socket.h"
#include "platform/known_folders.h"
#include "platform/text.h"
#include "provider/sync_root_connection.h"
#include "shell/transfer_progress.h"
#include "sync/task_queue.h"

namespace skyfold {
namespace {

// This bounds how long the command waits for the instance's reply. Past it, runStatusCommand
// reports no answer and exits with 1.
constexpr std::chrono::milliseconds StatusReplyTimeout{5000};
// This caps the downloads put into the reply, so its size stays bounded however many transfers
// run.
constexpr std::size_t MaxTransfersListed = 20;

// An absent time becomes JSON null, which shownTime renders as "never".
nlohmann::json timeOrNull(const std::optional<std::chrono::system_clock::time_point>& time) {
    return time ? nlohmann::json(isoTimeText(*time)) : nlohmann::json();
}

std::string kindText(std::uint8_t kind) {
    // The stored byte is cast back to the enum. A value that is none of the four kinds falls out
    // of the switch to "unknown".
    switch (static_cast<SyncTaskKind>(kind)) {
        case SyncTaskKind::Add: return "upload";
        case SyncTaskKind::Delete: return "delete";
        case SyncTaskKind::Rename: return "rename";
        case SyncTaskKind::Update: return "update";
    }
    return "unknown";
}

// The JSON's ISO time as local time; the text itself when it is not one.
std::string shownTime(const nlohmann::json& value) {
    // A null or missing time gives "never".
    if (!value.is_string()) return "never";
    std::chrono::system_clock::time_point time;
    const std::string text = value.get<std::string>();
    return parseIsoTime(text, time) ? localTimeText(time) : text;
}

std::string textOf(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only unsigned JSON numbers are read; a negative, floating or missing value gives 0.
std::uint64_t numberOf(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

}  // namespace

nlohmann::json collectStatus() {
    nlohmann::json status = nlohmann::json::object();
    // Without a home folder the drive path is empty, but the connection state is still reported.
    const auto home = homeFolder();
    status["drive"] = {{"path", home ? wideToUtf8(syncRootFor(*home)) : std::string()},
                       {"connected", syncRootConnected()}};

    CloudApi& cloud = processCloud();
    const CloudApi::ServiceContact contact = cloud.serviceContact();
    // "answered" is null when no request was ever sent. This lets formatStatus tell "no request
    // yet" apart from an unanswered request.
    status["service"] = {{"lastRequest", timeOrNull(contact.lastRequest)},
                         {"answered", contact.lastRequest ? nlohmann::json(contact.lastAnswered) : nlohmann::json()},
                         {"lastAnswer", timeOrNull(contact.lastAnswer)}};
    const std::string userId = cloud.signedInUserId();
    // An empty id becomes null, which formatStatus prints as "not signed in".
    status["userId"] = userId.empty() ? nlohmann::json() : nlohmann::json(userId);

    // The snapshot carries the full count but only the first StatusTaskCount tasks. formatStatus
    // turns the difference into "... and N more".
    const TaskQueue::Snapshot tasks = TaskQueue::instance().snapshot(StatusTaskCount);
    nlohmann::json first = nlohmann::json::array();
    for (const auto& task : tasks.first)
        first.push_back({{"path", wideToUtf8(task.path)},
                         {"kind", kindText(task.kind)},
                         {"attempts", task.attempts},
                         {"givenUp", task.givenUp}});
    status["tasks"] = {{"count", tasks.count}, {"first", std::move(first)}};

    nlohmann::json transfers = nlohmann::json::array();
    for (const RunningTransfer& t : runningTransfers()) {
        // The size is checked before each push, so at most MaxTransfersListed entries go out. With
        // 25 downloads running, 20 are listed, and "Downloads running" later shows 20.
        if (transfers.size() == MaxTransfersListed) break;
        transfers.push_back({{"path", wideToUtf8(t.path)},
                             {"completed", t.completed},
                             {"total", t.total},
                             {"bytesPerSecond", static_cast<std::uint64_t>(t.bytesPerSecond)}});
    }
    status["transfers"] = std::move(transfers);

    nlohmann::json errors = nlohmann::json::array();
    for (const auto& e : RecentErrors::instance().snapshot())
        errors.push_back({{"time", isoTimeText(e.time)}, {"text", e.text}});
    status["errors"] = std::move(errors);
    return status;
}

std::string formatStatus(const nlohmann::json& status) {
    std::ostringstream out;
    const nlohmann::json& drive = status.value("drive", nlohmann::json::object());
    const std::string path = textOf(drive, "path");
    if (drive.value("connected", false))
        out << "Drive: connected at " << path << "\n";
    else
        out << "Drive: not connected (" << path << ")\n";

    const nlohmann::json& service = status.value("service", nlohmann::json::object());
    const nlohmann::json answered = service.value("answered", nlohmann::json());
    // There are three cases: null means no request yet; true means the last request was answered;
    // false means the last request went unanswered, so both its time and the last answer's time
    // are printed.
    if (answered.is_null())
        out << "Service: no request sent yet\n";
    else if (answered.get<bool>())
        out << "Service: answered the last request, at " << shownTime(service.value("lastAnswer", nlohmann::json()))
            << "\n";
    else
        out << "Service: did not answer the last request (" << shownTime(service.value("lastRequest", nlohmann::json()))
            << "); last answer: " << shownTime(service.value("lastAnswer", nlohmann::json())) << "\n";

    const nlohmann::json userId = status.value("userId", nlohmann::json());
    out << "User: " << (userId.is_string() ? userId.get<std::string>() : std::string("not signed in")) << "\n";

    const nlohmann::json& tasks = status.value("tasks", nlohmann::json::object());
    const std::uint64_t count = numberOf(tasks, "count");
    out << "Waiting tasks: " << count << "\n";
    std::uint64_t listed = 0;
    // listed counts the entries actually printed. For example, a count of 12 with 5 entries
    // printed gives "... and 7 more".
    for (const auto& task : tasks.value("first", nlohmann::json::array())) {
        out << "  " << textOf(task, "kind") << "  " << textOf(task, "path");
        // A given-up task shows only that note; its attempt count is printed only while it is not
        // given up.
        if (task.value("givenUp", false))
            out << "  (given up after refusals; tried again later)";
        else if (const std::uint64_t attempts = numberOf(task, "attempts"); attempts > 0)
            out << "  (failed attempts: " << attempts << ")";
        out << "\n";
        ++listed;
    }
    if (count > listed) out << "  ... and " << (count - listed) << " more\n";

    const nlohmann::json& transfers = status.value("transfers", nlohmann::json::array());
    out << "Downloads running: " << transfers.size() << "\n";
    for (const auto& t : transfers) {
        const std::uint64_t done = numberOf(t, "completed");
        const std::uint64_t total = numberOf(t, "total");
        // For example, done 1536 and total 3145728 give an empty bar at 0% and "1.5 KiB / 3.0
        // MiB".
        out << "  " << textOf(t, "path") << "\n    " << progressBar(done, total) << "  " << byteCount(done) << " / "
            << byteCount(total) << "  " << byteCount(numberOf(t, "bytesPerSecond")) << "/s\n";
    }

    const nlohmann::json& errors = status.value("errors", nlohmann::json::array());
    if (errors.empty()) {
        out << "Recent errors: none\n";
    } else {
        out << "Recent errors:\n";
        for (const auto& e : errors) out << "  " << shownTime(e.value("time", nlohmann::json())) << "  " << textOf(e, "text") << "\n";
    }
    return out.str();
}

int runStatusCommand(bool json) {
    const auto socketPath = commandSocketPath();
    // Without a socket path the reply is a default-constructed CommandReply, which goes through
    // the same connected check as a failed connection.
    const CommandReply answer =
        socketPath ? requestCommandReply(*socketPath, encodeCommandMessage(std::wstring(StatusRequestText)),
                                         StatusReplyTimeout)
                   : CommandReply{};
    if (!answer.connected) {
        std::fputs("Skyfold is not running (start it with `skyfold`, or see `skyfold --help`).\n", stderr);
        // Exit code 3 keeps "no instance runs" apart from exit code 1, which covers an instance
        // that did not answer or answered something unreadable.
        return 3;
    }
    if (!answer.reply) {
        std::fputs("Skyfold is running but did not answer the status request in time.\n", stderr);
        return 1;
    }
    // With exceptions turned off, bad input parses to a discarded value that is not an object. The
    // is_object check below therefore rejects both malformed replies and well-formed non-object
    // ones.
    const nlohmann::json status = nlohmann::json::parse(*answer.reply, nullptr, false);
    if (!status.is_object()) {
        std::fputs("Skyfold answered the status request with something unreadable.\n", stderr);
        return 1;
    }
    // The JSON form is printed as received, indented by two spaces, with a final newline.
    const std::string text = json ? status.dump(2) + "\n" : formatStatus(status);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

}  // namespace skyfold
