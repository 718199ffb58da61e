#include "platform/command_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace skyfold {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CommandSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "skyfold-sock-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = dir_ / "BrivontSkyfoldPipe";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Runs a server, lets `body` talk to it, and returns what it accepted.
    template <typename Body>
    std::vector<std::string> serveWhile(Body body) {
        CommandSocketServer server(path_);
        std::mutex m;
        std::vector<std::string> got;
        std::thread t([&] {
            server.serve([&](std::string_view bytes) {
                std::lock_guard lock(m);
                got.emplace_back(bytes);
            });
        });
        body();
        // A message sent now is handled after everything sent before it.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        bool sent = false;
        while (!sent && std::chrono::steady_clock::now() < deadline) {
            sent = sendCommandMessage(path_, "last");
            if (!sent) std::this_thread::sleep_for(10ms);
        }
        bool done = false;
        while (sent && !done && std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(m);
                done = !got.empty() && got.back() == "last";
            }
            if (!done) std::this_thread::sleep_for(10ms);
        }
        server.stop();
        t.join();
        EXPECT_TRUE(done);
        if (!got.empty()) got.pop_back();
        return got;
    }

    fs::path dir_;
    fs::path path_;
};

TEST_F(CommandSocketTest, SocketIsPrivateAndRemovedWhenTheServerEnds) {
    {
        CommandSocketServer server(path_);
        struct stat st {};
        ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
    EXPECT_FALSE(sendCommandMessage(path_, "nobody listens")) << "no server: the client gives up at once";
}

TEST_F(CommandSocketTest, LeftoverSocketIsReplacedAnythingElseIsLeftAlone) {
    {  // A socket of ours that nobody serves any more, as a killed instance leaves it.
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    EXPECT_EQ(serveWhile([&] { EXPECT_TRUE(sendCommandMessage(path_, "hello")); }), std::vector<std::string>{"hello"});

    std::ofstream(path_) << "a user's file";
    EXPECT_THROW(CommandSocketServer{path_}, std::system_error);
    EXPECT_TRUE(fs::is_regular_file(path_));
    fs::remove(path_);

    fs::create_symlink(dir_ / "elsewhere", path_);
    EXPECT_THROW(CommandSocketServer{path_}, std::system_error);
    EXPECT_TRUE(fs::is_symlink(path_));
    fs::remove(path_);

    EXPECT_THROW(CommandSocketServer{dir_ / std::string(200, 'x')}, std::system_error) << "too long for an address";
}

TEST_F(CommandSocketTest, SizeLimitIsExactly512Bytes) {
    const std::string atLimit(CommandMessageMaxBytes, 'a');
    const std::string overLimit(CommandMessageMaxBytes + 1, 'b');
    const auto got = serveWhile([&] {
        EXPECT_TRUE(sendCommandMessage(path_, atLimit));
        EXPECT_TRUE(sendCommandMessage(path_, overLimit));
        EXPECT_TRUE(sendCommandMessage(path_, std::string(4096, 'c')));
        EXPECT_TRUE(sendCommandMessage(path_, "x"));
    });
    EXPECT_EQ(got, (std::vector<std::string>{atLimit, "x"}));
}

TEST_F(CommandSocketTest, ReplyComesBackOnTheSameConnectionAndOnlyRequestsAreLimited) {
    auto owned = std::make_unique<CommandSocketServer>(path_);
    CommandSocketServer& server = *owned;
    const std::string bigReply(20000, 'r');  // far beyond the request limit
    std::thread t([&] {
        server.serveWithReplies([&](std::string_view bytes) -> std::string {
            if (bytes == "ask") return bigReply;
            if (bytes == "too big") return std::string(CommandReplyMaxBytes + 1, 'x');
            return {};
        });
    });
    CommandReply answer = requestCommandReply(path_, "ask", 10s);
    EXPECT_TRUE(answer.connected);
    EXPECT_EQ(answer.reply, bigReply);

    // No reply: the server hangs up and the client learns it at once, not at its time-out.
    const auto started = std::chrono::steady_clock::now();
    answer = requestCommandReply(path_, "forwarded line", 10s);
    EXPECT_TRUE(answer.connected);
    EXPECT_FALSE(answer.reply.has_value());
    answer = requestCommandReply(path_, "too big", 10s);
    EXPECT_FALSE(answer.reply.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    // A request over the limit is still dropped whole, with no reply.
    answer = requestCommandReply(path_, std::string(CommandMessageMaxBytes + 1, 'a'), 10s);
    EXPECT_FALSE(answer.reply.has_value());
    // A client that sends and goes without reading does not hold the server up.
    EXPECT_TRUE(sendCommandMessage(path_, "ask"));
    EXPECT_EQ(requestCommandReply(path_, "ask", 10s).reply, bigReply);
    server.stop();
    t.join();
    owned.reset();

    answer = requestCommandReply(path_, "ask", 1s);
    EXPECT_FALSE(answer.connected) << "no server: nobody to ask";
}

TEST_F(CommandSocketTest, SilentClientCannotHoldTheServer) {
    const auto got = serveWhile([&] {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_TRUE(sendCommandMessage(path_, "after the silent one"));
        // The silent client is hung up on after the read time-out, without anything delivered.
        char c;
        EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
        ::close(fd);
    });
    EXPECT_EQ(got, std::vector<std::string>{"after the silent one"});
}

TEST_F(CommandSocketTest, PersistentAcceptFailureBacksOffInsteadOfSpinning) {
    // In a child process: a client waits in the backlog while every descriptor is in use,
    // so each accept fails with EMFILE for as long as the server runs.
    const pid_t pid = ::fork();
    if (pid == 0) {
        CommandSocketServer server(path_);
        if (!sendCommandMessage(path_, "never read")) ::_exit(2);
        // The stopper ends only once the descriptors are given back: the sanitizers' type
        // check at a thread's end probes memory through a pipe, which needs two of them.
        std::atomic<bool> released{false};
        std::thread stopper([&] {
            std::this_thread::sleep_for(1500ms);
            server.stop();
            while (!released) std::this_thread::sleep_for(1ms);
        });
        std::vector<int> filler;
        for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
        if (errno != EMFILE) ::_exit(3);
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        server.serve([](std::string_view) { ::_exit(4); });
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        for (const int fd : filler) ::close(fd);
        released = true;
        stopper.join();
        const auto cpu = [](const rusage& r) {
            return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
        };
        // A spinning loop burns most of the 1.5 s; one that backs off a few milliseconds.
        ::_exit(cpu(after) - cpu(before) < 300000 ? 0 : 5);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no client, 3: could not exhaust descriptors, 4: read a message, 5: spun";
}

}  // namespace
}  // namespace skyfold
