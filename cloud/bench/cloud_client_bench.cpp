// Benchmarks of the cloud client against a local skyfold-cloud (started here, loopback):
//  1. signed service requests per second, one thread, one reused connection (target >= 1500/s);
//  2. a 256 MiB object uploaded with uploadFile and downloaded with downloadToFile, each run
//     beside the curl command-line tool moving the same bytes (target >= 0.9x curl).
// Usage: cloud_client_bench [requests=3000] [megabytes=256] [rounds=3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

#include "cloud/cloud_api.h"
#include "cloud/hashing.h"
#include "platform/console.h"
#include "platform/text.h"
#include "tests/support/cloud_server.h"

// Handed to posix_spawnp so that curl runs with this process's environment.
extern char** environ;

namespace {

using namespace skyfold;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Elapsed wall time in seconds as a double, taken from the monotonic clock, so a change to the
// system clock during a run does not skew any rate.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs curl with an argument vector; returns its exit status.
int runCurl(std::vector<std::string> args) {
    // curl becomes argv[0]. The char pointers point into args, which stays alive until waitpid
    // returns.
    args.insert(args.begin(), "curl");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp looks curl up on PATH. A failed spawn returns -1, the same value as an abnormal
    // exit.
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A curl killed by a signal yields -1. Otherwise curl's own exit code is returned, and with -f
    // that is nonzero on an HTTP error status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void print(const std::string& line) { consoleWrite(line + "\n"); }

// For example, fixed(12.46) gives "12.5" and fixed(2.0, 2) gives "2.00".
std::string fixed(double v, int digits = 1) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi and strtoull return 0 for text that is not a number, so a bad argument silently becomes
    // zero.
    const int requests = argc > 1 ? std::atoi(argv[1]) : 3000;
    const std::size_t megabytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;

    testsupport::Sandbox sandbox;
    testsupport::CloudServer server;
    if (!server.started()) {
        print("cloud_client_bench: " + server.skipReason());
        return 2;
    }
    server.createUser(sandbox.userInfoFile());
    server.setConfig({{"quota", 1LL << 40}});
    CloudApiSettings settings;
    settings.userInfoFile = sandbox.userInfoFile();
    settings.appSecret = server.appSecret();
    CloudApi api(settings);

    // 1. Signed requests.
    for (int i = 0; i < 50; ++i) api.getCloudBookDetail("0");  // warm-up (connection, caches)
    std::int64_t failures = 0;
    auto start = Clock::now();
    for (int i = 0; i < requests; ++i) {
        api.residueUserStorage();
        // residueUserStorage stores -1 when its request failed, so a negative value counts that
        // request as a failure.
        if (api.remainingStorage() < 0) ++failures;
    }
    // For example, 3000 requests in 1.5 s give 2000 req/s. The printed duration is recomputed as
    // requests / rate.
    const double rate = requests / secondsSince(start);
    print("signed requests: " + std::to_string(requests) + " in " + fixed(requests / rate, 2) + " s = " +
          fixed(rate, 0) + " req/s (target >= 1500) failures=" + std::to_string(failures) + " " +
          (rate >= 1500 && failures == 0 ? "OK" : "BELOW TARGET"));

    // 2. Transfers.
    const fs::path source = sandbox.tmp() / "object.bin";
    {
        std::ofstream out(source, std::ios::binary);
        // The fixed seed makes the file's bytes, and therefore its MD5, the same on every run.
        std::mt19937_64 engine(42);
        // 131072 words of 8 bytes each make 1048576 bytes, so each loop pass writes exactly 1 MiB.
        std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
        for (std::size_t m = 0; m < megabytes; ++m) {
            for (auto& w : block) w = engine();
            out.write(reinterpret_cast<const char*>(block.data()), block.size() * sizeof(block[0]));
        }
    }
    const std::wstring sourceW = utf8ToWide(source.string());
    // The MD5 serves twice: as the prefix of the object names and as the reference every
    // downloaded copy must match.
    const std::string md5 = wideToUtf8(fileMd5Hex(sourceW));
    const double mib = static_cast<double>(megabytes);
    std::vector<double> ours[2], curls[2];  // [0] upload, [1] download
    bool intact = true;
    for (int r = 0; r < rounds; ++r) {
        // The _a and _b suffixes keep the two objects distinct even when both names take the same
        // millisecond.
        const std::string objA = md5 + "_" + std::to_string(currentTimeMillis()) + "_a.bin";
        const std::string objB = md5 + "_" + std::to_string(currentTimeMillis()) + "_b.bin";
        // at() throws if the reply is null or has no "url", which ends the run.
        const std::string putA = api.getUploadUrl(objA).at("url").get<std::string>();
        const std::string putB = api.getUploadUrl(objB).at("url").get<std::string>();

        HttpClient client;
        start = Clock::now();
        client.uploadFile(putA, sourceW);
        // MiB per second. For example, 256 MiB in 2 s records 128.
        ours[0].push_back(mib / secondsSince(start));
        start = Clock::now();
        // -T uploads the file with PUT, -o /dev/null discards the response body, and -sS hides
        // progress but still prints errors.
        const int putRc = runCurl({"-sS", "-f", "-o", "/dev/null", "-T", source.string(), putB});
        curls[0].push_back(mib / secondsSince(start));

        // The download reply's "url" is an array, and only its first entry is used.
        const std::string getA = api.getDownloadUrl(objA).at("url").at(0).get<std::string>();
        const std::string getB = api.getDownloadUrl(objB).at("url").at(0).get<std::string>();
        const fs::path outA = sandbox.tmp() / "ours.bin", outB = sandbox.tmp() / "curl.bin";
        start = Clock::now();
        client.downloadToFile(getA, utf8ToWide(outA.string()));
        ours[1].push_back(mib / secondsSince(start));
        start = Clock::now();
        const int getRc = runCurl({"-sS", "-f", "-o", outB.string(), getB});
        curls[1].push_back(mib / secondsSince(start));

        // Once any round fails a curl exit code or a checksum, intact stays false for the rest of
        // the run.
        intact = intact && putRc == 0 && getRc == 0 && wideToUtf8(fileMd5Hex(utf8ToWide(outA.string()))) == md5 &&
                 wideToUtf8(fileMd5Hex(utf8ToWide(outB.string()))) == md5;
        // The downloaded copies are deleted so the next round writes fresh files.
        fs::remove(outA);
        fs::remove(outB);
    }
    const char* names[2] = {"upload", "download"};
    for (int k = 0; k < 2; ++k) {
        // Each side is judged by its best round, which damps one-off stalls.
        const double a = *std::max_element(ours[k].begin(), ours[k].end());
        const double b = *std::max_element(curls[k].begin(), curls[k].end());
        // For example, 180 MiB/s against curl's 200 gives a ratio of 0.90, which is reported OK.
        print(std::string(names[k]) + " " + std::to_string(megabytes) + " MiB (best of " + std::to_string(rounds) +
              "): skyfold " + fixed(a) + " MiB/s, curl " + fixed(b) + " MiB/s, ratio " + fixed(a / b, 2) +
              " (target >= 0.90) " + (a / b >= 0.9 ? "OK" : "BELOW TARGET"));
    }
    print(std::string("content check (MD5 of every copy): ") + (intact ? "OK" : "MISMATCH"));
    // Exit 1 means a content mismatch and exit 2 means the server did not start. A result below a
    // throughput target never changes the exit code.
    return intact ? 0 : 1;
}
