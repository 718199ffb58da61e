// Object-storage transfers against a real skyfold-cloud.
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include "cloud/hashing.h"
#include "cloud/object_storage.h"
#include "cloud/tests/service_fixture.h"
#include "platform/text.h"

namespace skyfold {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Paths as the client's wide strings (UTF-8 on disk, whatever the test's locale).
std::wstring wide(const fs::path& p) { return utf8ToWide(p.string()); }

// Pseudo-random content of n bytes: the same seed always gives the same bytes, and each 32-bit
// draw keeps only its low byte.
std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 engine(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(engine());
    return out;
}

// Adds to the service fixture a ready CloudApi and a local folder under the sandbox home, with the
// same name as the shelf folder.
class TransferTest : public CloudServiceTest {
protected:
    void SetUp() override {
        CloudServiceTest::SetUp();
        // The base SetUp skips when the server did not start; returning here leaves api_ unset,
        // and the skipped test body never runs.
        if (IsSkipped()) return;
        api_ = makeApi();
        local_ = sandbox_.home() / "我的书架";
        fs::create_directories(local_);
    }

    // Binary mode, so the content reaches the disk byte for byte.
    fs::path writeLocal(const std::string& name, const std::string& content) {
        const fs::path p = local_ / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

    // Stores the file as the add flow does; returns its object name.
    std::string upload(const fs::path& file) {
        // The object name is derived from the path and the current time, and the transfer client
        // is keyed by the file's path and released afterwards, so no client stays registered.
        const std::string object = objectNameFor(wide(file), currentTimeMillis());
        const json reply = api_->getUploadUrl(object);
        const std::string url = reply.at("url").get<std::string>();
        api_->transferClient(wide(file))->uploadFile(url, wide(file));
        api_->releaseTransferClient(wide(file));
        return object;
    }

    // The download reply holds a list of URLs; the first one is used.
    std::string downloadUrl(const std::string& object) {
        return api_->getDownloadUrl(object).at("url").at(0).get<std::string>();
    }

    std::unique_ptr<CloudApi> api_;
    fs::path local_;
};

// The sizes cover an empty file, a single byte, sizes that are not round numbers and a 4096-byte
// file with no extension; only the .JPG name, despite its capitals, goes to the image folder.
TEST_F(TransferTest, RoundTripKeepsTheContent) {
    const struct {
        const char* name;
        std::size_t size;
        const char* dir;
    } cases[] = {
        {"empty.txt", 0, "attachment"},
        {"one.bin", 1, "attachment"},
        {"Photo.JPG", 300 * 1024 + 7, "image"},
        {"book.epub", 5 * 1024 * 1024 + 3, "attachment"},
        {"README", 4096, "attachment"},
    };
    // Each case gets its own seed, so no two files share their content.
    unsigned seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = randomBytes(c.size, seed++);
        const fs::path file = writeLocal(c.name, content);
        // Clears the server's request log, so requestsTo(...).at(0) below is this case's request.
        server_->clearRequests();
        const std::string object = upload(file);

        EXPECT_EQ(requestsTo("/common/common/getUploadUrl").at(0)["params"]["dir"], c.dir);
        EXPECT_EQ(server_->object(object), content);
        // storageDirFor derives the same folder back from the object name alone.
        EXPECT_EQ(storageDirFor(object), c.dir);

        // An empty staging path would mean there is nowhere to download to, so the test stops
        // there.
        const std::wstring staging = downloadStagingPath(wide(file));
        ASSERT_FALSE(staging.empty());
        // The download uses a key of its own, prefixed "hydrate:", apart from the upload's key,
        // which was the bare path.
        const std::wstring key = L"hydrate:" + wide(file);
        const HttpResponse response = api_->transferClient(key)->downloadToFile(downloadUrl(object), staging);
        api_->releaseTransferClient(key);
        EXPECT_EQ(response.status, 200);
        // downloadToFile writes the body to the staging file and leaves the response body empty.
        EXPECT_TRUE(response.body.empty());
        // Downloads ask for the attachment folder even when the object was stored under image.
        EXPECT_EQ(requestsTo("/common/common/getDownloadUrl").at(0)["params"]["dir"], "attachment");
        EXPECT_EQ(fileMd5Hex(staging), fileMd5Hex(wide(file)));
        EXPECT_EQ(slurp(wideToUtf8(staging)), content);
        fs::remove(wideToUtf8(staging));
    }
    // Every client taken in the loop was released, so none remains.
    EXPECT_EQ(api_->transferClientCount(), 0u);
}

// One uploaded file serves every case; each case replaces the faults queued for object requests
// and uses a fresh HttpClient, so nothing carries over between cases.
TEST_F(TransferTest, RefusedTransfersRaiseAndStoreNothing) {
    const fs::path file = writeLocal("report.pdf", randomBytes(200000, 7));
    const std::string object = upload(file);
    const std::string url = downloadUrl(object);
    const std::wstring staging = downloadStagingPath(wide(file));

    struct Case {
        const char* name;
        json fault;
        bool isUpload;
        long status;  // 0: the transfer itself failed
        const char* message;
    };
    const Case cases[] = {
        {"download answered 404", {{"http_status", 404}, {"body", "<html>Not Found</html>"}}, false, 404, "文件下载失败(宽字符): "},
        {"download cut short", {{"truncate_at", 1000}}, false, 0, "文件下载失败(宽字符): "},
        {"download connection dropped", {{"drop", true}}, false, 0, "文件下载失败(宽字符): "},
        {"upload refused with 403", {{"http_status", 403}, {"body", "denied"}}, true, 403, "文件上传失败(宽字符): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->clearFaults();
        server_->setFaults("/object/", json::array({c.fault}));
        // A client of its own rather than one from api_, to show that the raw client raises on its
        // own.
        HttpClient client;
        try {
            if (c.isUpload) {
                const std::string putUrl = api_->getUploadUrl("x_1.pdf").at("url").get<std::string>();
                client.uploadFile(putUrl, wide(file));
            } else {
                client.downloadToFile(url, staging);
            }
            // Reached only when the transfer returned without an exception.
            ADD_FAILURE() << "no error";
        } catch (const HttpClientError& e) {
            // rfind with position 0 matches only at the start, so the message must begin with the
            // expected prefix.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
            EXPECT_EQ(e.status(), c.status) << e.what();
        }
        // For downloads the staging file must not hold the error page; in the cut-short and
        // dropped cases nothing matching is written either.
        if (!c.isUpload) {
            EXPECT_EQ(slurp(wideToUtf8(staging)).find("Not Found"), std::string::npos) << "an error page became content";
        }
    }
    // x_1.pdf is the object the 403 case tried to store; reading a missing object from the server
    // throws.
    EXPECT_THROW(server_->object("x_1.pdf"), std::runtime_error) << "a refused upload left an object";
}

// A transfer held up for 3 s by the server is cancelled from another thread after 300 ms; a later
// upload on the same client must still work.
TEST_F(TransferTest, CancelEndsATransferAndTheNextUploadStartsClean) {
    const fs::path file = writeLocal("big.bin", randomBytes(2 * 1024 * 1024, 3));
    const std::string putUrl = api_->getUploadUrl("big_1.bin").at("url").get<std::string>();
    for (const bool isUpload : {true, false}) {
        SCOPED_TRACE(isUpload ? "upload" : "download");
        server_->setFaults("/object/", json::array({{{"delay_ms", 3000}}}));
        // Shared, so the canceller thread holds its own reference and the client stays alive as
        // long as either thread uses it.
        auto client = std::make_shared<HttpClient>();
        std::thread canceller([client] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            client->cancel();
        });
        try {
            if (isUpload)
                client->uploadFile(putUrl, wide(file));
            else
                client->downloadToFile(putUrl, downloadStagingPath(L"cancelled.bin"));
            // Reached only when the transfer finished despite the cancel.
            ADD_FAILURE() << "the transfer was not cancelled";
        } catch (const HttpClientError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(isUpload ? "文件上传失败(宽字符)" : "文件下载失败(宽字符)", 0), 0u)
                << e.what();
        }
        // Joined before faults are cleared and the client is reused, so the cancel cannot land on
        // the upload that follows.
        canceller.join();
        server_->clearFaults();
        if (isUpload) {
            // Same client: uploadFile clears the flag and goes through.
            EXPECT_EQ(client->uploadFile(putUrl, wide(file)).status, 200);
            EXPECT_EQ(server_->object("big_1.bin").size(), 2u * 1024 * 1024);
        }
    }
}

// One gate drives three checks in turn: a paused upload waits and then completes, a download rate
// limit stretches the time taken, and setting the stop flag ends an upload waiting on a paused
// gate.
TEST_F(TransferTest, TheGateHoldsUploadsWhilePausedAndKeepsDownloadsWithinTheirBudget) {
    using Clock = std::chrono::steady_clock;
    const std::string content = randomBytes(3 * 1024 * 1024, 5);
    const fs::path file = writeLocal("gated.pdf", content);
    TransferGate gate;
    std::atomic<bool> stopping{false};
    // The gate watches this flag; setting it to true ends any wait on the gate.
    gate.abortWaitsWhen(&stopping);
    HttpClient client;
    client.setLimits(HttpLimits{30, 1});  // a wait for the gate must not count as a stall
    client.setGate(&gate);
    client.reset();

    // Paused for 1.5 s: the upload waits, then goes on and stores every byte.
    gate.setPaused(true);
    // Resumes the gate after 1.5 s; the lower bound of 1400 ms below leaves 100 ms of slack for
    // timing.
    std::thread resumer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        gate.setPaused(false);
    });
    const std::string putUrl = api_->getUploadUrl("gated_1.pdf").at("url").get<std::string>();
    auto started = Clock::now();
    EXPECT_EQ(client.uploadFile(putUrl, wide(file)).status, 200);
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(1400));
    resumer.join();
    // The stored object is compared whole, so no byte was lost or repeated across the pause.
    EXPECT_EQ(server_->object("gated_1.pdf"), content);

    // 3 MiB at 1 MiB/s, the first second's budget at once: about 2 s.
    gate.setLimit(TransferGate::Direction::Download, 1024 * 1024);
    const std::wstring staging = downloadStagingPath(L"gated.pdf");
    started = Clock::now();
    EXPECT_EQ(client.downloadToFile(downloadUrl("gated_1.pdf"), staging).status, 200);
    // 1 MiB is available at once and the remaining 2 MiB take about two more seconds; 1700 ms
    // leaves room for rounding in the budget.
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(1700));
    EXPECT_EQ(slurp(wideToUtf8(staging)), content);
    fs::remove(wideToUtf8(staging));

    // A stop ends an upload that waits for the gate.
    gate.setPaused(true);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The stop comes 300 ms in, while the upload is still waiting on the paused gate.
        stopping.store(true);
    });
    const std::string secondUrl = api_->getUploadUrl("gated_2.pdf").at("url").get<std::string>();
    started = Clock::now();
    try {
        client.uploadFile(secondUrl, wide(file));
        ADD_FAILURE() << "the paused upload did not end at the stop";
    } catch (const HttpClientError& e) {
        EXPECT_NE(std::string(e.what()).find("stopped while paused"), std::string::npos) << e.what();
        EXPECT_EQ(e.status(), 0);  // a failure that heals by waiting: the task stays queued
    }
    // The stop has to end the wait well before the five-second bound, instead of waiting for a
    // resume that never comes.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    stopper.join();
}

// A store that gives up an upload whose body stands still for a second.
class ImpatientStoreTransferTest : public TransferTest {
protected:
    // Set in the constructor because SetUp builds the server from serverOptions_, so a later
    // change would not reach it.
    ImpatientStoreTransferTest() { serverOptions_.idleTimeoutSeconds = 1; }
};

// For both a file upload and an upload from memory, a pause outlasting the store's one-second idle
// limit makes the store drop the connection; after the resume the client must send the body again
// from its start and finish with the whole content.
TEST_F(ImpatientStoreTransferTest, AnUploadTheStoreEndedWhilePausedIsSentAgainWholeAfterTheResume) {
    const std::string content = randomBytes(3 * 1024 * 1024, 6);
    const fs::path file = writeLocal("ended.pdf", content);
    TransferGate gate;
    HttpClient client;
    client.setGate(&gate);
    client.reset();
    // At 1 MiB/s the 3 MiB body needs about three seconds, so it is still being sent when the
    // pause comes at 500 ms.
    gate.setLimit(TransferGate::Direction::Upload, 1024 * 1024);  // under way when the pause comes
    for (const bool fromMemory : {false, true}) {
        SCOPED_TRACE(fromMemory ? "uploadBytes" : "uploadFile");
        const std::string object = std::string("ended_") + (fromMemory ? "2" : "1") + ".pdf";
        const std::string url = api_->getUploadUrl(object).at("url").get<std::string>();
        // The server's received-byte count before this run, so the difference below covers only
        // this upload.
        const auto before = server_->transfers()["received"].get<std::uint64_t>();
        std::thread pauser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            gate.setPaused(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // the store gives up meanwhile
            gate.setPaused(false);
        });
        long status = 0;
        try {
            status = (fromMemory ? client.uploadBytes(url, content) : client.uploadFile(url, wide(file))).status;
        } catch (const HttpClientError& e) {
            ADD_FAILURE() << "the upload failed: " << e.what();
        }
        pauser.join();
        EXPECT_EQ(status, 200);
        EXPECT_EQ(server_->object(object), content);
        // More bytes received than the content holds shows that part of the body was sent twice,
        // that is, the store really ended the first attempt.
        EXPECT_GT(server_->transfers()["received"].get<std::uint64_t>() - before, content.size())
            << "the store did not end the paused upload: nothing was sent again";
    }
}

// A second local server answers /moved with a 302 pointing at the real download URL; the client
// must follow it and save the target's content.
TEST_F(TransferTest, RedirectIsFollowed) {
    const fs::path file = writeLocal("chapter.txt", "chapter one\n");
    const std::string url = downloadUrl(upload(file));
    httplib::Server hop;
    hop.set_keep_alive_max_count(1);
    hop.Get("/moved", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(url, 302); });
    // Port chosen by the system on loopback, so it cannot clash with the service's port.
    const int port = hop.bind_to_any_port("127.0.0.1");
    // The server runs on its own thread; the loop below waits until it accepts requests before the
    // client connects.
    std::thread serving([&] { hop.listen_after_bind(); });
    while (!hop.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const std::wstring staging = downloadStagingPath(wide(file));
    HttpClient client;
    const HttpResponse response =
        client.downloadToFile("http://127.0.0.1:" + std::to_string(port) + "/moved", staging);
    // Stopped and joined before the checks, so a failing check does not leave the thread running.
    hop.stop();
    serving.join();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(slurp(wideToUtf8(staging)), "chapter one\n");
    ASSERT_FALSE(response.headers.empty());
    // The first header line kept is the redirect's status line, so the response records the hop as
    // well as the final answer.
    EXPECT_EQ(response.headers.front().rfind("HTTP/1.1 302", 0), 0u) << response.headers.front();
}

// URLs come from the service: whatever they name, only http and https are spoken, so a
// file:// address never reads or overwrites a local file, also not through a redirect.
TEST_F(TransferTest, OnlyHttpAndHttpsAreSpoken) {
    const std::string content = "the document being uploaded";
    const fs::path file = writeLocal("upload.txt", content);
    // A file outside the shelf folder whose content must stay unchanged whatever the client is
    // asked to do.
    const fs::path victim = sandbox_.root() / "victim.txt";
    const std::string victimText = "a local file the service must never reach";
    std::ofstream(victim, std::ios::binary) << victimText;
    const std::string fileUrl = "file://" + victim.string();
    const std::wstring staging = downloadStagingPath(wide(file));

    struct Case {
        const char* name;
        json objectFault;  // queued for /object/ first; null for none
        std::function<void(HttpClient&)> transfer;
    };
    const std::string putUrl = api_->getUploadUrl("upload_1.txt").at("url").get<std::string>();
    const std::string getUrl = downloadUrl(upload(file));
    // Makes the object store answer with a 302 whose Location is the file URL, for the redirected
    // cases.
    const json redirectToFile = {{"http_status", 302}, {"body", ""}, {"location", fileUrl}};
    const Case cases[] = {
        {"upload to a file URL", nullptr, [&](HttpClient& c) { c.uploadFile(fileUrl, wide(file)); }},
        {"download of a file URL", nullptr, [&](HttpClient& c) { c.downloadToFile(fileUrl, staging); }},
        {"service request to a file URL", nullptr,
         [&](HttpClient& c) {
             // Even the base URL for service calls may carry the file scheme; the post must still
             // fail.
             c.setBaseUrl("file://" + sandbox_.root().string());
             c.post("/victim.txt", "a=1");
         }},
        {"upload redirected to a file URL", redirectToFile, [&](HttpClient& c) { c.uploadFile(putUrl, wide(file)); }},
        {"download redirected to a file URL", redirectToFile, [&](HttpClient& c) { c.downloadToFile(getUrl, staging); }},
    };
    // Each case clears the queued faults first and uses a new client, so a redirect fault only
    // affects the case that sets it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->clearFaults();
        if (!c.objectFault.is_null()) server_->setFaults("/object/", json::array({c.objectFault}));
        HttpClient client;
        EXPECT_THROW(c.transfer(client), HttpClientError);
        // After every case the local file still holds its original text, so no case wrote to it.
        EXPECT_EQ(slurp(victim), victimText);
        // The staging file must not have received the local file's content.
        EXPECT_NE(slurp(wideToUtf8(staging)), victimText) << "a local file was read as a download";
    }
}

// The staging path depends only on the file name: it lies in a per-user folder under the sandbox's
// temporary folder, and that folder must be readable by its owner alone.
TEST_F(TransferTest, StagingIsPrivateAndNeverWritesThroughALink) {
    const fs::path file = writeLocal("secret.pdf", "the real content");
    const std::string url = downloadUrl(upload(file));
    const fs::path staging = wideToUtf8(downloadStagingPath(L"/anywhere/我的书架/secret.pdf"));
    EXPECT_EQ(staging, sandbox_.tmp() / ("skyfold-" + std::to_string(::getuid())) / "brivon_data" / "secret.pdf");
    struct stat st {};
    // lstat, so the mode checked belongs to the folder itself and not to whatever a link might
    // point to.
    ASSERT_EQ(::lstat(staging.parent_path().c_str(), &st), 0);
    // Only the permission bits are compared; 0700 means only the owner may read, write or enter.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A link planted at the staging path is replaced, never followed.
    const fs::path victim = sandbox_.home() / "victim.txt";
    std::ofstream(victim) << "keep me";
    // A link at the staging path pointing at a file in the user's home.
    fs::create_symlink(victim, staging);
    HttpClient client;
    client.downloadToFile(url, wide(staging));
    EXPECT_EQ(slurp(victim), "keep me");
    // The download replaced the link with a regular file and left the link's target untouched.
    EXPECT_FALSE(fs::is_symlink(staging));
    EXPECT_EQ(slurp(staging), "the real content");

    // A staging folder that is a link is refused.
    fs::remove_all(staging.parent_path());
    fs::create_directory(sandbox_.home() / "elsewhere");
    fs::create_directory_symlink(sandbox_.home() / "elsewhere", staging.parent_path());
    EXPECT_THROW(downloadStagingPath(L"a.pdf"), fs::filesystem_error);
}

// A download into a folder that does not exist and an upload from that same missing path each fail
// with their own message naming the full path.
TEST_F(TransferTest, MissingTargetFolderIsReported) {
    const std::wstring target = wide(sandbox_.home() / "no such folder" / "a.pdf");
    HttpClient client;
    try {
        client.downloadToFile(server_->baseUrl() + "/object/none", target);
        FAIL() << "no error";
    } catch (const HttpClientError& e) {
        EXPECT_EQ(std::string(e.what()), "无法创建文件(宽字符): " + wideToUtf8(target));
    }
    try {
        client.uploadFile(server_->baseUrl() + "/object/none", target);
        FAIL() << "no error";
    } catch (const HttpClientError& e) {
        EXPECT_EQ(std::string(e.what()), "无法打开文件(宽字符): " + wideToUtf8(target));
    }
}

// A download held back by the server for 2 s runs on its own thread through api_'s transfer
// client; a listing made meanwhile has to finish while the download is still under way.
TEST_F(TransferTest, LongDownloadDoesNotBlockServiceCalls) {
    const fs::path file = writeLocal("slow.pdf", randomBytes(100000, 5));
    const std::string url = downloadUrl(upload(file));
    // Only object requests are delayed, so the listing below reaches the server without waiting.
    server_->setFaults("/object/", json::array({{{"delay_ms", 2000}}}));
    std::atomic<bool> downloadDone{false};
    std::thread download([&] {
        const std::wstring key = L"slow";
        try {
            api_->transferClient(key)->downloadToFile(url, downloadStagingPath(wide(file)));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        api_->releaseTransferClient(key);
        // Atomic, because the main thread reads it while the download thread sets it.
        downloadDone = true;
    });
    // 200 ms gives the download time to start before the listing is requested.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(api_->getFileList("0").is_object());
    // Still false here means the listing returned before the delayed download ended.
    EXPECT_FALSE(downloadDone.load()) << "the listing waited for the download";
    download.join();
    EXPECT_TRUE(downloadDone.load());
}

}  // namespace
}  // namespace skyfold
