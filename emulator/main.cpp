// skyfold-cloud: the local notes service and object store for Skyfold's tests, benchmarks
// and demo. See emulator/README.md for the command line and the test API.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emulator/cloud_server.h"
#include "emulator/library_setup.h"
#include "emulator/seeder.h"
#include "emulator/user_info_file.h"
#include "platform/console.h"

namespace skyfold::emulator {
namespace {

// Printed with every usage error on standard error and, for help, on the console.
constexpr const char* kUsage =
    "usage:\n"
    "  skyfold-cloud serve --data DIR [--port N] [--public-url URL] [--cert FILE --key FILE] [--admin-token T]\n"
    "                      [--idle-timeout SECONDS]\n"
    "  skyfold-cloud create-user --data DIR --user-info PATH --base-url URL [--user-id ID] [--ctx-path URL]\n"
    "  skyfold-cloud seed --data DIR (--from FOLDER | --demo) [--user-id ID]\n"
    "environment: SKYFOLD_APP_SECRET (28 lowercase hex characters, needed by serve),\n"
    "             SKYFOLD_CLOUD_ADMIN_TOKEN (the test API's token when --admin-token is not given)\n";

// The user chosen by chooseUser when neither --user-id is given nor the store already holds a
// user.
constexpr const char* kDefaultUserId = "1000000001";

// Not derived from std::exception, so main catches it separately and exits with 2 plus the usage
// text, while other errors exit with 1.
struct UsageError {
    std::string message;
};

// --name value pairs and --flag switches; anything else is a usage error.
class Arguments {
public:
    // Parsing starts at argv[2] because argv[1] is the command. A flag is stored with an empty
    // value, and a repeated option keeps its last value. For example, "serve --data" with nothing
    // after it throws "--data needs a value".
    Arguments(int argc, char** argv, const std::set<std::string>& valued, const std::set<std::string>& flags) {
        for (int i = 2; i < argc; ++i) {
            const std::string arg = argv[i];
            if (flags.count(arg)) {
                values_[arg] = "";
            } else if (valued.count(arg)) {
                if (i + 1 >= argc) throw UsageError{arg + " needs a value"};
                values_[arg] = argv[++i];
            } else {
                throw UsageError{"unknown argument \"" + arg + "\""};
            }
        }
    }
    bool has(const std::string& name) const { return values_.count(name) != 0; }
    std::string get(const std::string& name) const {
        auto it = values_.find(name);
        return it == values_.end() ? std::string() : it->second;
    }
    // Treats a missing option and an empty value alike, so `--data ""` is refused as well.
    std::string need(const std::string& name) const {
        if (!has(name) || get(name).empty()) throw UsageError{name + " is required"};
        return get(name);
    }

private:
    std::map<std::string, std::string> values_;
};

// Accepts 1 to 64 ASCII letters, digits, "_" or "-". The cast to unsigned char keeps std::isalnum
// defined for bytes above 127.
bool validUserId(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
    }
    return true;
}

// Exactly 28 characters of 0-9 or a-f; uppercase hex such as "A" is refused.
bool validSecret(const std::string& secret) {
    if (secret.size() != 28) return false;
    for (char c : secret) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// An unset variable and a variable set to the empty string both give the fallback.
std::string envOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

int serve(const Arguments& args) {
    ServerOptions options;
    options.dataDir = args.need("--data");
    // The secret is checked before any option after --data, so a bad secret exits with 2 without
    // the usage text.
    options.appSecret = envOr("SKYFOLD_APP_SECRET", "");
    if (!validSecret(options.appSecret)) {
        std::cerr << "skyfold-cloud: SKYFOLD_APP_SECRET must hold the application secret "
                     "(28 lowercase hexadecimal characters)\n";
        return 2;
    }
    // A --admin-token given on the command line wins over the environment even when its value is
    // empty.
    options.adminToken = args.has("--admin-token") ? args.get("--admin-token") : envOr("SKYFOLD_CLOUD_ADMIN_TOKEN", "");
    if (args.has("--port")) {
        try {
            std::size_t used = 0;
            // The `used` check rejects trailing text: for "80x", std::stoi consumes 2 of 3
            // characters. std::stoi's own invalid_argument and out_of_range land in the same
            // catch. Port 0 passes the range check.
            const int port = std::stoi(args.get("--port"), &used);
            if (used != args.get("--port").size() || port < 0 || port > 65535) throw std::out_of_range("port");
            options.port = port;
        } catch (const std::exception&) {
            throw UsageError{"--port must be a number from 0 to 65535"};
        }
    }
    if (args.has("--public-url")) {
        // Where clients reach it when that is not where it listens, e.g. behind a relay.
        const std::string url = args.get("--public-url");
        // For an empty value the prefix test is already true, so the || stops before url.back() is
        // reached.
        if ((url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) || url.back() == '/' ||
            url.find_first_of(" \t\r\n") != std::string::npos)
            throw UsageError{"--public-url must be an http:// or https:// address without a final \"/\""};
        options.publicUrl = url;
    }
    // Both stay empty when not given.
    options.certFile = args.get("--cert");
    options.keyFile = args.get("--key");
    if (args.has("--idle-timeout")) {
        try {
            std::size_t used = 0;
            const int seconds = std::stoi(args.get("--idle-timeout"), &used);
            if (used != args.get("--idle-timeout").size() || seconds < 1 || seconds > 3600)
                throw std::out_of_range("idle timeout");
            options.idleTimeoutSeconds = seconds;
        } catch (const std::exception&) {
            throw UsageError{"--idle-timeout must be a number of seconds from 1 to 3600"};
        }
    }

    // Signals are taken by one thread with sigwait, so every other thread runs without them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The mask is set before the server starts any thread; threads created afterwards inherit it,
    // so only sigwait receives SIGINT and SIGTERM.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a socket the peer has closed then fails with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    // Listings of large folders build replies of megabytes; keep such buffers in the heap
    // instead of mapping and unmapping fresh pages for every request.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);

    CloudServer server(options);
    server.start();
    consoleWrite("skyfold-cloud listening on " + server.baseUrl() + "\n");
    // Captures server by reference; this is sound because the thread is joined before serve
    // returns and server is destroyed.
    std::thread signalWaiter([&] {
        int received = 0;
        sigwait(&stopSignals, &received);
        server.stop();
    });
    server.run();
    // run() also ends when the listening socket fails: wake the waiter so it can be joined.
    pthread_kill(signalWaiter.native_handle(), SIGTERM);
    signalWaiter.join();
    return 0;
}

// An explicit id is validated. Otherwise the first user already in the store is used, and
// kDefaultUserId only when the store has none.
std::string chooseUser(LibraryStore& store, const Arguments& args) {
    if (args.has("--user-id")) {
        const std::string id = args.get("--user-id");
        if (!validUserId(id)) throw UsageError{"--user-id takes 1 to 64 letters, digits, \"_\" or \"-\""};
        return id;
    }
    return store.firstUserId().value_or(kDefaultUserId);
}

int createUser(const Arguments& args) {
    const std::filesystem::path data = args.need("--data");
    const std::filesystem::path userInfo = args.need("--user-info");
    const std::string baseUrl = args.need("--base-url");
    // Unlike --public-url, a trailing "/" is accepted here.
    if ((baseUrl.rfind("http://", 0) != 0 && baseUrl.rfind("https://", 0) != 0) ||
        baseUrl.find_first_of(" \t\r\n") != std::string::npos) {
        throw UsageError{"--base-url must be an http:// or https:// address"};
    }
    prepareFolder(data);
    LibraryStore store(databasePath(data));
    const std::string userId = chooseUser(store, args);
    // Issues fresh tokens even for an existing user, so settings files written by an earlier
    // create-user stop working.
    const UserCredentials credentials = store.createUser(userId, kDefaultQuotaBytes, nowMs());
    writeUserInfoFile(userInfo, credentials, baseUrl, args.get("--ctx-path"));
    consoleWrite("user " + userId + " signed in; settings written to " + userInfo.string() + "\n");
    return 0;
}

int seed(const Arguments& args) {
    const std::filesystem::path data = args.need("--data");
    // Equal truth values mean both options or neither were given, and both cases are refused.
    if (args.has("--from") == args.has("--demo")) throw UsageError{"seed takes either --from FOLDER or --demo"};
    prepareFolder(data);
    LibraryStore store(databasePath(data));
    ObjectStore objects(objectFolder(data));
    const std::string userId = chooseUser(store, args);
    // An existing user is left alone, so its tokens stay valid; a new user gets the default quota.
    if (!store.userExists(userId)) store.createUser(userId, kDefaultQuotaBytes, nowMs());
    const SeedResult result = args.has("--demo") ? seedDemo(store, objects, userId)
                                                 : seedFromFolder(store, objects, userId, args.need("--from"));
    // Skipped entries are only reported; the command still exits with 0.
    for (const auto& skipped : result.skipped) std::cerr << "skyfold-cloud: skipped " << skipped << "\n";
    consoleWrite("seeded user " + userId + ": " + std::to_string(result.folders) + " folders, " +
                 std::to_string(result.files) + " files\n");
    return 0;
}

}  // namespace
}  // namespace skyfold::emulator

int main(int argc, char** argv) {
    using namespace skyfold::emulator;
    // The database holds tokens and the objects are the user's files: nothing this program
    // creates is for other users.
    umask(077);
    if (argc < 2) {
        std::cerr << kUsage;
        return 2;
    }
    const std::string command = argv[1];
    try {
        if (command == "serve") {
            // serve and create-user accept no switches, so any flag given to them is an unknown
            // argument.
            return serve(Arguments(argc, argv, {"--data", "--port", "--public-url", "--cert", "--key", "--admin-token", "--idle-timeout"}, {}));
        }
        if (command == "create-user") {
            return createUser(
                Arguments(argc, argv, {"--data", "--user-info", "--base-url", "--user-id", "--ctx-path"}, {}));
        }
        if (command == "seed") return seed(Arguments(argc, argv, {"--data", "--from", "--user-id"}, {"--demo"}));
        // Handled inside the try only for the command check; it prints to the console and exits
        // with 0.
        if (command == "--help" || command == "-h" || command == "help") {
            skyfold::consoleWrite(kUsage);
            return 0;
        }
        throw UsageError{"unknown command \"" + command + "\""};
    } catch (const UsageError& e) {
        std::cerr << "skyfold-cloud: " << e.message << "\n" << kUsage;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "skyfold-cloud: " << e.what() << "\n";
        return 1;
    }
}
