/*
 * Tests the command message format and its delivery over the command socket. It checks how a
 * command line is encoded to NUL-terminated little-endian UTF-16 and decoded back, which messages
 * the server passes on or drops, which of them count as a stop command, and that a client running
 * under another uid is refused. RecordingServer runs a real CommandSocketServer on its own thread
 * and records what it accepts. Each case sends, waits until the message is handled, then takes the
 * record.
 */
#include "host/command_message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#include "host/tests/process_sandbox.h"
#include "platform/command_socket.h"

namespace skyfold {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Builds expected bytes as the low byte then the high byte of each UTF-16 unit. For example, u"a"
// gives 'a', '\0', and U+1F600 is a surrogate pair, so it takes four bytes.
std::string utf16(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

TEST(CommandMessageTest, CommandLineBecomesOneNulTerminatedUtf16Text) {
    struct Case {
        const char* name;
        std::vector<std::wstring> args;
        std::string bytes;
    };
    // Expected bytes: the program path is dropped, the remaining arguments are joined by single
    // spaces without quoting, and the text ends with the NUL unit, two zero bytes. With no
    // arguments, only those two bytes remain.
    const Case cases[] = {
        {"no arguments: just the NUL", {L"skyfold"}, "\0\0"s},
        {"space inside an argument is not quoted", {L"skyfold", L"x y", L"z"}, utf16(u"x y z") + "\0\0"s},
        {"program path is never sent", {L"/opt/skyfold", L"-stop"}, utf16(u"-stop") + "\0\0"s},
        {"non-ASCII and surrogate pairs", {L"skyfold", L"书", L"\U0001F600"}, utf16(u"书 \U0001F600") + "\0\0"s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeCommandMessage(joinCommandLine(c.args)), c.bytes) << c.name;
        // Decoding keeps the terminating NUL as a character, hence the appended L'\0'.
        EXPECT_EQ(decodeCommandMessage(c.bytes), joinCommandLine(c.args) + L'\0') << c.name;
    }
    // With an odd byte count, the trailing half unit is dropped, and no NUL remains because none
    // was encoded.
    EXPECT_EQ(decodeCommandMessage(utf16(u"-stop") + "\0"s), L"-stop") << "odd trailing byte ignored";
}

// A server on a private socket that records every message it accepts.
class RecordingServer {
public:
    // In /tmp: a client of another user must be able to reach the socket.
    RecordingServer() {
        // mkdtemp rewrites the XXXXXX in place, so the buffer must be writable. Failure throws,
        // since no case could run without the directory.
        std::string pattern = (fs::path("/tmp") / "skyfold-cmd-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = pattern;
        server_ = std::make_unique<CommandSocketServer>(dir_ / "BrivontSkyfoldPipe");
        // serve blocks, so it runs on a thread of its own. Its callback runs on that thread too,
        // hence the mutex around received_.
        thread_ = std::thread([this] {
            server_->serve([this](std::string_view bytes) {
                std::lock_guard lock(mutex_);
                received_.emplace_back(bytes);
            });
        });
    }
    ~RecordingServer() {
        // The server is stopped before the join, so that serve returns and the join can finish.
        // The directory is removed only after the server is gone.
        server_->stop();
        thread_.join();
        server_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const fs::path& dir() const { return dir_; }
    fs::path socket() const { return server_->path(); }
    std::vector<std::string> takeReceived() {
        std::lock_guard lock(mutex_);
        // Taking the record also empties it, so each case sees only its own message.
        return std::exchange(received_, {});
    }

private:
    fs::path dir_;
    std::unique_ptr<CommandSocketServer> server_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> received_;
};

TEST(CommandMessageTest, MessageRulesOverTheSocket) {
    // 255 characters plus the NUL make 256 units, or 512 bytes. The next case adds one character
    // for 514 bytes, which the server drops whole.
    const std::wstring longText(250, L'a');  // 250 + "-stop" = 255 characters
    struct Case {
        const char* name;
        std::string bytes;
        bool delivered;
        bool stops;
    };
    const Case cases[] = {
        {"plain -stop", encodeCommandMessage(L"-stop"), true, true},
        {"-stop inside a longer argument", encodeCommandMessage(L"x a-stopb z"), true, true},
        {"upper case is another word", encodeCommandMessage(L"-STOP"), true, false},
        {"empty command line (one NUL)", encodeCommandMessage(L""), true, false},
        {"other text is ignored", encodeCommandMessage(L"-stap -sto p"), true, false},
        {"255 characters: 512 bytes, acted on", encodeCommandMessage(longText + L"-stop"), true, true},
        {"256 characters: 514 bytes, dropped whole", encodeCommandMessage(L"b" + longText + L"-stop"),
         false, false},
        {"odd byte count: last byte ignored", utf16(u"-stop") + "\0"s, true, true},
    };
    RecordingServer server;
    for (const auto& c : cases) {
        ASSERT_TRUE(hosttest::sendAndWaitHandled(server.socket(), c.bytes)) << c.name;
        const auto received = server.takeReceived();
        // A delivered message must arrive exactly once and byte for byte; a dropped one leaves the
        // record empty.
        ASSERT_EQ(received.size(), c.delivered ? 1u : 0u) << c.name;
        if (!c.delivered) continue;
        EXPECT_EQ(received[0], c.bytes) << c.name;
        EXPECT_EQ(isStopCommand(decodeCommandMessage(received[0])), c.stops) << c.name;
    }
}

TEST(CommandMessageTest, PeerOfAnotherUserIsRefusedUnread) {
    // The test runs only as root, because the sending process changes uid.
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another uid needs root";
    RecordingServer server;
    // Open the way to the socket so that only the peer check stands between the two users.
    fs::permissions(server.dir(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(server.socket(), fs::perms::all);

    EXPECT_EQ(hosttest::sendAsOtherUser(server.socket(), encodeCommandMessage(L"-stop"), 65534, 65534), 0)
        << "the foreign client should reach the server and be hung up on";
    // The foreign client's message must not be recorded at all.
    EXPECT_TRUE(server.takeReceived().empty());

    // After the refusal, a message from the server's own user must still be delivered.
    ASSERT_TRUE(hosttest::sendAndWaitHandled(server.socket(), encodeCommandMessage(L"-stop")));
    EXPECT_EQ(server.takeReceived().size(), 1u) << "the server goes on serving its own user";
}

}  // namespace
}  // namespace skyfold
