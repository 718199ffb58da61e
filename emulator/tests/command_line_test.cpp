// The skyfold-cloud executable: create-user, seed and serve as scripts use them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "emulator/library_store.h"
#include "service_client.h"
#include "tests/support/build_paths.h"

// The test runner's own environment; each Child copies it, minus two variables, so the binary
// inherits PATH and the rest.
extern char** environ;

namespace skyfold::emulator::testing {
namespace {

// Every Child spawns this path and also passes it as argv[0].
const std::string kBinary = std::string(skyfold::testsupport::binaryDir()) + "/skyfold-cloud";

// A child process with its stdout and stderr on pipes; killed and reaped on destruction.
class Child {
public:
    // Gives the child two pipes: their write ends become its fd 1 and fd 2, and their read ends
    // are closed in the child so only the parent holds them. If posix_spawn fails, pid_ is -1 but
    // the read ends are still kept, so later reads just see end of file.
    Child(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            // An inherited app secret or admin token is dropped, so extraEnv alone decides whether
            // the child gets one. The missing-secret test relies on this, because its empty env
            // case would otherwise pick up the runner's value.
            if (entry.rfind("SKYFOLD_APP_SECRET=", 0) != 0 && entry.rfind("SKYFOLD_CLOUD_ADMIN_TOKEN=", 0) != 0) {
                env.push_back(entry);
            }
        }
        // extraEnv entries come after the filtered copy.
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char*> argv{const_cast<char*>(kBinary.c_str())}, envp;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // envp and argv point into env, args and kBinary, which all outlive the posix_spawn call
        // below.
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, kBinary.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent must close its write ends: while it holds one, drain would never see end of
        // file after the child exits.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Child() {
        // SIGKILL and a blocking waitpid only when wait() has not already collected the child, so
        // no zombie is left behind.
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // One line of stdout, waiting at most `timeoutMs`.
    std::string readLine(int timeoutMs) {
        // Reads one byte at a time, so bytes after the newline stay in the pipe for a later drain.
        // The timeout applies to each byte's wait, not to the whole line. On time-out, end of file
        // or a read error it returns what it has, possibly empty; the newline itself is never
        // included.
        std::string line;
        char c;
        while (true) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0) return line;
            if (read(out_, &c, 1) != 1 || c == '\n') return line;
            line.push_back(c);
        }
    }
    static std::string drain(int fd) {
        // Reads to end of file, so it returns only after every holder of the pipe's write end, the
        // child included, has closed it.
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        return text;
    }
    // Waits for the exit (at most ~20 s) and returns the exit status, -1 on a time-out or signal.
    int wait() {
        // 2000 polls of 10 ms each give the ~20 s limit. A child killed by a signal also gives -1,
        // and reaped_ is set only when waitpid actually collects it.
        for (int i = 0; i < 2000; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(10000);
        }
        return -1;
    }
    std::string stdoutText() { return drain(out_); }
    std::string stderrText() { return drain(err_); }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int out_ = -1;
    int err_ = -1;
};

// status is wait()'s value: the exit code, or -1 on a time-out or signal.
struct Result {
    int status;
    std::string out;
    std::string err;
};

// Waits for the exit before reading either pipe, so out and err hold everything the child wrote.
Result run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    Child child(args, env);
    const int status = child.wait();
    return Result{status, child.stdoutText(), child.stderrText()};
}

// keys receives each line's name with its '=' so the test can check order and spelling; a line
// without '=' adds "" (npos + 1 wraps to 0) and maps the whole line to itself. keys is appended
// to, never cleared.
std::map<std::string, std::string> readUserInfo(const std::filesystem::path& file, std::vector<std::string>& keys) {
    std::ifstream in(file);
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        keys.push_back(line.substr(0, eq + 1));
        values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX of pattern in place; each test gets a fresh folder, which
        // TearDown removes with everything in it.
        char pattern[] = "/tmp/skyfold-cloud-cli-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(CommandLineTest, ServedUserSignsInWithTheWrittenSettingsAndStopsOnSigterm) {
    const auto data = dir_ / "data";
    const auto userInfo = dir_ / "config" / "brivon" / "user_info";
    // The base URL is only written to the file here; the port is not known yet.
    Result created = run({"create-user", "--data", data, "--user-info", userInfo, "--base-url", "http://127.0.0.1:9"});
    ASSERT_EQ(created.status, 0) << created.err;
    struct stat st {};
    ASSERT_EQ(stat(userInfo.c_str(), &st), 0);
    // The written user_info must be readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<std::string> keys;
    auto values = readUserInfo(userInfo, keys);
    // The seven keys must appear in exactly this order.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "userId=", "refresh_token=", "token=", "userToken=", "sn=", "base_url=", "ctx_path="}));
    EXPECT_EQ(values["base_url"], "http://127.0.0.1:9");

    // Running it again keeps the user and issues new tokens.
    ASSERT_EQ(run({"create-user", "--data", data, "--user-info", userInfo, "--base-url", "http://127.0.0.1:9"}).status,
              0);
    std::vector<std::string> again;
    const auto second = readUserInfo(userInfo, again);
    // A second create-user keeps the same userId but issues a different token.
    EXPECT_EQ(second.at("userId"), values["userId"]);
    EXPECT_NE(second.at("token"), values["token"]);
    values = second;

    // The secret reaches serve only through the environment, and --admin-token turns on the test
    // API; the same secret signs the request below.
    Child server({"serve", "--data", data, "--admin-token", "t0k"}, {std::string("SKYFOLD_APP_SECRET=") + kSecret});
    // Waits up to 10 s for the first stdout line; the regex captures the base URL with the port
    // the server chose.
    const std::string line = server.readLine(10000);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, std::regex(R"(skyfold-cloud listening on (http://127\.0\.0\.1:\d+))")))
        << line << server.stderrText();
    const std::string base = match[1];
    // The form fields are signed with the shared secret, the current time in ms and a fresh nonce.
    const std::string body = signedBody({{"userId", values["userId"]}, {"parentFolderId", "0"}}, kSecret,
                                        std::to_string(clockMs()), freshNonce());
    // Authorization and userToken come straight from the written user_info, so this shows the
    // created user signs in against the served data.
    const HttpReply reply = httpCall("POST", base + "/note/cloudBook/getFileList",
                                     {"Content-Type: application/x-www-form-urlencoded; charset=utf-8",
                                      "Authorization: " + values["token"], "userToken: " + values["userToken"]},
                                     body);
    const auto envelope = nlohmann::json::parse(reply.body, nullptr, false);
    ASSERT_EQ(envelope.value("code", 0), 200) << reply.body;
    // The root listing (parentFolderId 0) of the created user holds two entries.
    EXPECT_EQ(envelope["data"]["list"].size(), 2u);
    // With the matching X-Test-Token the test API answers 200, unlike the 404 seen when no admin
    // token is given.
    EXPECT_EQ(httpCall("GET", base + "/_test/records", {"X-Test-Token: t0k"}).status, 200);

    // SIGTERM must end serve with exit code 0 within wait()'s limit.
    kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.wait(), 0);
}

// A loopback port nothing listens on right now (the kernel's choice for a socket bound to 0).
int freeLoopbackPort() {
    // Binding to port 0 lets the kernel pick a port, getsockname reads it back, and the socket is
    // closed again before serve binds the port. The result is 0 if bind or getsockname failed.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(fd);
    return ok ? ntohs(a.sin_port) : 0;
}

TEST_F(CommandLineTest, ServeNamesItsPublicUrlAndRefusesAMalformedOne) {
    const std::string data = dir_ / "data";
    const std::vector<std::string> env{std::string("SKYFOLD_APP_SECRET=") + kSecret};
    // The three values are another scheme, a trailing slash and a space in the host; each must
    // exit with 2 and name the flag on stderr.
    for (const char* bad : {"ftp://169.254.77.1:4242", "http://169.254.77.1:4242/", "http://a b"}) {
        const Result r = run({"serve", "--data", data, "--public-url", bad}, env);
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("--public-url"), std::string::npos) << r.err;
    }
    // Behind a relay it still listens on loopback but names the address clients reach.
    const int port = freeLoopbackPort();
    // Listens on the chosen loopback port but announces the public URL.
    Child server({"serve", "--data", data, "--port", std::to_string(port), "--public-url", "http://169.254.77.1:4242"},
                 env);
    // The announced line carries the public URL verbatim, not the loopback address.
    EXPECT_EQ(server.readLine(10000), "skyfold-cloud listening on http://169.254.77.1:4242") << server.stderrText();
    // Serving on loopback (the test API is off, so 404) before it is told to stop.
    EXPECT_EQ(httpCall("GET", "http://127.0.0.1:" + std::to_string(port) + "/_test/records").status, 404);
    kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.wait(), 0);
}

TEST_F(CommandLineTest, ServeRefusesAMissingOrMalformedSecret) {
    const std::string data = dir_ / "data";
    // The three cases are no secret, a short one and another malformed value; each must exit
    // nonzero and name the variable on stderr.
    for (const std::vector<std::string>& env : {std::vector<std::string>{},
                                                {"SKYFOLD_APP_SECRET=short"},
                                                {"SKYFOLD_APP_SECRET=A19D9A627E26A06727F364651791"}}) {
        const Result r = run({"serve", "--data", data}, env);
        EXPECT_NE(r.status, 0) << (env.empty() ? "no secret" : env[0]);
        EXPECT_NE(r.err.find("SKYFOLD_APP_SECRET"), std::string::npos) << r.err;
    }
}

TEST_F(CommandLineTest, BadArgumentsAreRefusedWithUsage) {
    // The cases are an unknown command, a flag without its value, seed without a source, seed with
    // both --demo and --from, a non-http base URL, and a user id containing a space.
    const std::vector<std::vector<std::string>> cases = {
        {"bogus"},
        {"serve", "--data"},
        {"seed", "--data", dir_ / "d"},
        {"seed", "--data", dir_ / "d", "--demo", "--from", "x"},
        {"create-user", "--data", dir_ / "d", "--user-info", dir_ / "u", "--base-url", "ftp://x"},
        {"create-user", "--data", dir_ / "d", "--user-info", dir_ / "u", "--base-url", "http://x", "--user-id", "a b"},
    };
    for (const auto& args : cases) {
        const Result r = run(args);
        EXPECT_EQ(r.status, 2) << args[0] << " " << r.err;
        EXPECT_NE(r.err.find("usage"), std::string::npos);
    }
    // No refused create-user may leave a user_info file behind.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "u"));
}

TEST_F(CommandLineTest, DemoSeedMakesRealFilesOnceOnly) {
    const std::string data = dir_ / "data";
    ASSERT_EQ(run({"seed", "--data", data, "--demo"}).status, 0);
    // Opens a new store on each call so it reads what the child wrote; the store closes when the
    // lambda returns.
    const auto countRecords = [&] {
        LibraryStore store(databasePath(data));
        return store.allRecords().size();
    };
    const auto first = countRecords();
    ASSERT_EQ(run({"seed", "--data", data, "--demo"}).status, 0);
    // Running the demo seed a second time must leave the record count unchanged.
    EXPECT_EQ(countRecords(), first) << "a second seed adds nothing";

    // Each generated file starts with the signature of its format and matches its record.
    const std::map<std::string, std::string> magic{
        {".epub", "PK\x03\x04"}, {".docx", "PK\x03\x04"}, {".pdf", "%PDF-"}, {".png", "\x89PNG\r\n\x1a\n"}};
    LibraryStore store(databasePath(data));
    std::set<std::string> kinds;
    for (const auto& r : store.allRecords()) {
        // Records with fileType 0 are skipped; every other record must have its bytes at fileUrl
        // in the object folder.
        if (r.fileType == 0) continue;
        std::ifstream in(objectFolder(data) / r.fileUrl, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        EXPECT_EQ(static_cast<std::int64_t>(bytes.str().size()), r.fileSize) << r.name;
        EXPECT_EQ(md5LowerHex(bytes.str()), r.fileMd5) << r.name;
        kinds.insert(r.extension);
        if (magic.count(r.extension)) {
            // rfind(prefix, 0) == 0 holds only when the bytes start with the prefix.
            EXPECT_EQ(bytes.str().rfind(magic.at(r.extension), 0), 0u) << r.name;
        }
    }
    // The demo seed must produce all five extensions.
    EXPECT_EQ(kinds, (std::set<std::string>{".epub", ".pdf", ".png", ".txt", ".docx"}));
}

TEST_F(CommandLineTest, StoredDataIsPrivateAndAGivenFolderKeepsItsMode) {
    // A failed stat is reported through EXPECT and yields 0, so the mode check that follows fails
    // too.
    const auto mode = [](const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 0777;
    };
    const auto given = dir_ / "given";
    std::filesystem::create_directory(given);
    // Set explicitly so the expected 0755 does not depend on the umask.
    chmod(given.c_str(), 0755);
    ASSERT_EQ(run({"seed", "--data", given, "--demo"}).status, 0);
    EXPECT_EQ(mode(given), 0755u) << "a folder the user gave is not changed";
    EXPECT_EQ(mode(given / "library.db"), 0600u);
    EXPECT_EQ(mode(given / "objects"), 0700u);
    for (const auto& object : std::filesystem::directory_iterator(given / "objects")) {
        EXPECT_EQ(mode(object.path()), 0600u) << object.path();
    }
    // Neither made nor here exists yet; seed creates both, and the folder it creates gets 0700.
    ASSERT_EQ(run({"seed", "--data", dir_ / "made" / "here", "--demo"}).status, 0);
    EXPECT_EQ(mode(dir_ / "made" / "here"), 0700u);
}

TEST_F(CommandLineTest, SeedFromFolderPlacesItemsAndSkipsLinks) {
    const auto src = dir_ / "src";
    std::filesystem::create_directories(src / "我的书架" / "Series");
    std::filesystem::create_directories(src / "Loose folder");
    std::ofstream(src / "我的书架" / "Series" / "vol1.epub") << "book";
    std::ofstream(src / "top.txt") << "top";
    std::ofstream(src / "Loose folder" / "inner.txt") << "inner";
    // The link points outside the source tree; seed must skip it and name it on stderr.
    std::filesystem::create_symlink("/etc/passwd", src / "link.txt");
    const std::string data = dir_ / "data";
    const Result r = run({"seed", "--data", data, "--from", src});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("link.txt"), std::string::npos) << "a skipped link is reported";

    LibraryStore store(databasePath(data));
    // Seeding from a folder creates a user, and the dereference relies on that.
    const std::string user = *store.firstUserId();
    // Source items under a top-level folder named 我的书架 go under the user's top-level folder of the
    // same name.
    const auto shelf = store.findChildByName(user, "0", "我的书架");
    const auto library = store.findChildByName(user, "0", "我的文库");
    ASSERT_TRUE(shelf && library);
    const auto series = store.findChildByName(user, shelf->cloudId, "Series");
    ASSERT_TRUE(series);
    EXPECT_TRUE(store.findChildByName(user, series->cloudId, "vol1.epub"));
    // Other top-level source items, files and folders alike, go under 我的文库.
    EXPECT_TRUE(store.findChildByName(user, library->cloudId, "top.txt"));
    const auto loose = store.findChildByName(user, library->cloudId, "Loose folder");
    ASSERT_TRUE(loose);
    EXPECT_TRUE(store.findChildByName(user, loose->cloudId, "inner.txt"));
    // The skipped link is not stored.
    EXPECT_FALSE(store.findChildByName(user, library->cloudId, "link.txt"));
}

}  // namespace
}  // namespace skyfold::emulator::testing
