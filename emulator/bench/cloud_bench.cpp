// skyfold-cloud against nginx on the same machine: the median latency of listing a folder of
// 10 000 items, and the throughput of a large GET through a pre-signed URL next to nginx
// serving the same file from disk. Started by scripts/bench/emulator.sh, which prepares both
// servers; this program only measures and prints.
//
//   cloud_bench --user-info FILE --nginx-url URL --nginx-root DIR --folder NAME --object NAME
#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// `digits` selects the hex case: lower case for the nonce and upper case for the signature.
std::string hexDigest(const EVP_MD* md, const std::string& text, const char* digits) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), out, &size, md, nullptr);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex.push_back(digits[out[i] >> 4]);
        hex.push_back(digits[out[i] & 15]);
    }
    return hex;
}

// bytes counts every received byte even when keep is false, so large downloads are measured
// without storing their body.
struct Transfer {
    std::string body;
    std::size_t bytes = 0;
    bool keep = true;
};

// libcurl write callback; returning size*count tells curl that every byte was taken, and any other
// value would abort the transfer.
size_t onData(char* data, size_t size, size_t count, void* target) {
    auto* t = static_cast<Transfer*>(target);
    t->bytes += size * count;
    if (t->keep) t->body.append(data, size * count);
    return size * count;
}

// One reusable connection per server, as a client keeps it.
class Connection {
public:
    Connection() : curl_(curl_easy_init()) {
        if (!curl_) throw std::runtime_error("curl_easy_init failed");
    }
    ~Connection() { curl_easy_cleanup(curl_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Every call sets URL, headers, method and body again on the same handle, so one connection
    // serves many requests. Throws on a curl error or any status other than 200, naming the URL
    // without its query string.
    Transfer perform(const std::string& url, const std::vector<std::string>& headers, const std::string* postBody,
                     bool keepBody) {
        Transfer t;
        t.keep = keepBody;
        curl_slist* list = nullptr;
        for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        // NOSIGNAL keeps libcurl from using signals for its timeouts; each whole transfer is
        // limited to 120 seconds.
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 120L);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, onData);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
        if (postBody) {
            // POSTFIELDS points into the caller's string without copying it, so postBody must
            // outlive perform; the explicit size lets the body hold any bytes.
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, postBody->data());
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
        } else {
            // HTTPGET switches the handle back from a POST left there by an earlier call.
            curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
        }
        const CURLcode rc = curl_easy_perform(curl_);
        // The header list is needed only while perform runs and is freed right after it.
        curl_slist_free_all(list);
        long status = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        if (rc != CURLE_OK || status != 200) {
            throw std::runtime_error(url.substr(0, url.find('?')) + ": " + curl_easy_strerror(rc) + ", HTTP " +
                                     std::to_string(status));
        }
        return t;
    }

private:
    CURL* curl_;
};

class Service {
public:
    // Reads key=value lines. A line without "=" is skipped, a repeated key keeps its last value,
    // and a missing or empty base_url throws.
    Service(const std::string& userInfoPath, const std::string& secret) : secret_(secret) {
        std::ifstream in(userInfoPath);
        std::string line;
        while (std::getline(in, line)) {
            const auto eq = line.find('=');
            if (eq != std::string::npos) info_[line.substr(0, eq)] = line.substr(eq + 1);
        }
        if (info_["base_url"].empty()) throw std::runtime_error("no base_url in " + userInfoPath);
    }

    // The signed POST and the reply body, unparsed.
    std::string post(const std::string& path, std::map<std::string, std::string> params) {
        // The signed, joined parameters form the form-encoded POST body.
        const std::string body = sign(std::move(params));
        return connection_
            .perform(info_["base_url"] + path,
                     {"Content-Type: application/x-www-form-urlencoded; charset=utf-8",
                      "Authorization: " + info_["token"], "userToken: " + info_["userToken"]},
                     &body, true)
            .body;
    }
    // Parses the envelope and returns its data member; any code other than 200 throws with the
    // first 200 characters of the reply.
    json call(const std::string& path, std::map<std::string, std::string> params) {
        const std::string text = post(path, std::move(params));
        json envelope = json::parse(text);
        if (envelope["code"] != 200) throw std::runtime_error(path + ": " + text.substr(0, 200));
        return envelope["data"];
    }
    std::string userId() { return info_["userId"]; }

private:
    // Adds the fixed app parameters, a millisecond timestamp and a nonce (the MD5 of a random
    // number followed by the timestamp). std::map keeps keys sorted, so join() always produces the
    // same key order for the same parameters.
    std::string sign(std::map<std::string, std::string> params) {
        const std::string timestamp = std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        params["appKey"] = "deh-xt";
        params["istv"] = "s";
        params["timestamp"] = timestamp;
        params["nonce"] = hexDigest(EVP_md5(), std::to_string(random_()) + timestamp, "0123456789abcdef");
        auto join = [&] {
            std::string text;
            for (const auto& [k, v] : params) text += (text.empty() ? "" : "&") + k + "=" + v;
            return text;
        };
        // This join runs before sign is inserted, so the upper-case SHA-256 covers every other
        // parameter plus "&secret=" and the secret; the join returned below then includes sign as
        // well.
        params["sign"] = hexDigest(EVP_sha256(), join() + "&secret=" + secret_, "0123456789ABCDEF");
        return join();
    }

    std::string secret_;
    std::map<std::string, std::string> info_;
    // Seeded once from random_device, so nonces differ from run to run.
    std::mt19937_64 random_{std::random_device{}()};
    Connection connection_;
};

// Sorts a copy. An even count averages the two middle values; for example {1, 3, 5, 9} gives (3 +
// 5) / 2 = 4.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Returns the cloudId of the first entry in listing["list"] whose name matches, and throws when
// none does.
std::string childId(const json& listing, const std::string& name) {
    for (const auto& item : listing["list"]) {
        if (item["name"] == name) return item["cloudId"];
    }
    throw std::runtime_error("no item named " + name);
}

// The loop stops before the last argument, so a matched flag always has a value after it.
std::string argument(int argc, char** argv, const std::string& name) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] == name) return argv[i + 1];
    }
    throw std::runtime_error("missing " + name);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // The signing secret comes from the environment, not from the command line.
        const char* secret = std::getenv("SKYFOLD_APP_SECRET");
        if (!secret) throw std::runtime_error("SKYFOLD_APP_SECRET is not set");
        Service service(argument(argc, argv, "--user-info"), secret);
        const std::string nginxUrl = argument(argc, argv, "--nginx-url");
        const std::string nginxRoot = argument(argc, argv, "--nginx-root");
        const std::string folderName = argument(argc, argv, "--folder");
        const std::string objectFile = argument(argc, argv, "--object");
        const std::string user = service.userId();

        auto list = [&](const std::string& id) {
            return service.call("/note/cloudBook/getFileList", {{"userId", user}, {"parentFolderId", id}});
        };
        // Ids are found by name: the root (parent id "0") is listed to find the library folder,
        // and that folder's listing must contain both the benchmark folder and the object.
        const std::string library = childId(list("0"), "我的文库");
        const json libraryListing = list(library);
        const std::string folder = childId(libraryListing, folderName);
        const std::string fileId = childId(libraryListing, objectFile);

        // Listing: the signed round trip until the last byte of the reply (parsing the reply is
        // the client's work and is left out, as it is for nginx).
        const std::size_t items = list(folder)["list"].size();
        std::string listingBody;
        std::vector<double> listingMs;
        // 44 calls with the first 3 untimed leave 41 samples, the same number as the timed nginx
        // requests below.
        for (int i = 0; i < 44; ++i) {
            const auto start = Clock::now();
            listingBody = service.post("/note/cloudBook/getFileList", {{"userId", user}, {"parentFolderId", folder}});
            if (i >= 3) listingMs.push_back(msSince(start));
        }
        // nginx serving the same listing, pre-rendered, as a static file (a floor for the figure).
        { std::ofstream(nginxRoot + "/listing.json") << listingBody; }
        Connection nginx;
        // Three untimed requests warm up the nginx connection and file cache before measuring.
        for (int i = 0; i < 3; ++i) nginx.perform(nginxUrl + "/listing.json", {}, nullptr, false);
        std::vector<double> nginxListingMs;
        for (int i = 0; i < 41; ++i) {
            const auto start = Clock::now();
            nginx.perform(nginxUrl + "/listing.json", {}, nullptr, false);
            nginxListingMs.push_back(msSince(start));
        }

        // Download: alternate the two servers so both see the same machine state.
        const std::string objectName =
            service.call("/note/cloudBook/getCloudBookDetail", {{"userId", user}, {"cloudId", fileId}})["fileUrl"];
        // The fileUrl of the file's detail record serves as its object name. getDownloadUrl
        // returns a list, and its first URL is used, requested for 86400 seconds.
        const std::string url = service.call("/common/common/getDownloadUrl", {{"userId", user},
                                                                               {"dir", "attachment"},
                                                                               {"objectName", objectName},
                                                                               {"expiration", "86400"},
                                                                               {"increment", "0"}})["url"][0];
        Connection cloudObjects;
        std::vector<double> cloudMiBs, nginxMiBs;
        std::size_t size = 0;
        // Six rounds each fetch the file once from the cloud and once from nginx, counting the
        // bytes without keeping them; round 0 is discarded, leaving five samples per server.
        for (int round = 0; round < 6; ++round) {
            auto start = Clock::now();
            size = cloudObjects.perform(url, {}, nullptr, false).bytes;
            const double cloudS = msSince(start) / 1000;
            start = Clock::now();
            const std::size_t nginxSize = nginx.perform(nginxUrl + "/" + objectFile, {}, nullptr, false).bytes;
            const double nginxS = msSince(start) / 1000;
            // Both servers must send the same number of bytes, or the rates would not be
            // comparable.
            if (nginxSize != size) throw std::runtime_error("the two servers sent different sizes");
            if (round == 0) continue;  // warm-up
            // MiB/s is bytes / 1048576 / seconds; for example, 1 GiB in 2 seconds gives 512.
            cloudMiBs.push_back(size / 1048576.0 / cloudS);
            nginxMiBs.push_back(size / 1048576.0 / nginxS);
        }

        const double listing = median(listingMs), nginxListing = median(nginxListingMs);
        const double cloudRate = median(cloudMiBs), nginxRate = median(nginxMiBs);
        std::printf("listing of %zu items (median of %zu signed getFileList calls)\n", items, listingMs.size());
        // Targets checked: a median listing under 50 ms, and a cloud-to-nginx download ratio of at
        // least 0.80.
        std::printf("  skyfold-cloud  %8.2f ms   (target < 50 ms: %s)\n", listing, listing < 50 ? "met" : "MISSED");
        std::printf("  nginx static   %8.2f ms   (the same JSON from disk; ratio %.2fx)\n", nginxListing,
                    listing / nginxListing);
        std::printf("GET of a %.0f MiB object (median of %zu runs each)\n", size / 1048576.0, cloudMiBs.size());
        std::printf("  skyfold-cloud  %8.0f MiB/s (pre-signed URL)\n", cloudRate);
        std::printf("  nginx          %8.0f MiB/s\n", nginxRate);
        std::printf("  ratio          %8.2f     (target >= 0.80: %s)\n", cloudRate / nginxRate,
                    cloudRate / nginxRate >= 0.8 ? "met" : "MISSED");
        curl_global_cleanup();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cloud_bench: %s\n", e.what());
        return 1;
    }
}
