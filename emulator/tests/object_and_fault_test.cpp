// Pre-signed object transfers and the faults the test API injects.
#include <chrono>
#include <thread>

#include "service_client.h"

namespace skyfold::emulator::testing {
namespace {

using nlohmann::json;

class ObjectAndFaultTest : public ServerFixture {
protected:
    // Asks for a day-long GET URL of an attachment of u100. The URL arrives as the first element
    // of an array, and a reply without one gives an empty string, so the following request fails
    // instead of throwing.
    std::string downloadUrl(const std::string& objectName) {
        const json reply = call("/common/common/getDownloadUrl", {{"userId", "u100"},
                                                                  {"dir", "attachment"},
                                                                  {"objectName", objectName},
                                                                  {"expiration", "86400"},
                                                                  {"increment", "0"}});
        EXPECT_EQ(reply["code"], 200) << reply.dump();
        return reply["data"]["url"].is_array() ? reply["data"]["url"][0].get<std::string>() : std::string();
    }
    // A 3 MiB object stored through the test API; returns its object name.
    std::string storedObject(std::string& content) {
        // 3 << 20 is 3145728 bytes. Byte i is (i * 131) >> 7 cut to a char, so i = 1 gives 1 and i
        // = 100 gives 102. Because regions differ, a wrong offset or cut shows up in a byte
        // comparison.
        content.resize(3 << 20);
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 7);
        const std::string shelf = topFolder("我的书架");
        // The test API stores the file in the shelf folder and answers with the stored object's
        // name as fileUrl.
        const json added = admin("POST", "/_test/files?parentFolderId=" + shelf + "&name=big.bin", content);
        return added["fileUrl"];
    }
};

TEST_F(ObjectAndFaultTest, UploadThenDownloadGivesTheSameBytes) {
    // The body opens with a NUL and a 0xff byte, so any text handling of it would show. The name
    // has the client's form: MD5 hex, an underscore and a millisecond time, here with a non-ASCII
    // part and an upper-case extension.
    const std::string content = std::string("\0binary\xff", 8) + std::string(100000, 'z');
    const std::string name = md5LowerHex(content) + "_1700000000000.封面.PNG";
    ASSERT_EQ(upload(name, content), 200);
    const HttpReply got = httpCall("GET", downloadUrl(name));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, content);
    // Reading the object straight from the test API confirms that the PUT stored exactly what the
    // pre-signed GET returns.
    EXPECT_EQ(adminRaw("GET", "/_test/objects/" + name).body, content);
}

TEST_F(ObjectAndFaultTest, ObjectTrafficIsCountedAndHeldToTheSetPace) {
    const json before = admin("GET", "/_test/transfers");
    const std::string content(512 * 1024, 'p');
    const std::string name = md5LowerHex(content) + "_1700000000000.bin";
    // The config endpoint echoes the value it accepted.
    EXPECT_EQ(admin("POST", "/_test/config", R"({"object_bytes_per_second": 1048576})")["object_bytes_per_second"],
              1048576);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(upload(name, content), 200);
    // 512 KiB up and 512 KiB down at 1048576 bytes per second is half a second each way, a second
    // in all. The 950 ms bound leaves slack for timer rounding.
    ASSERT_EQ(httpCall("GET", downloadUrl(name)).body, content);
    // Half a MiB each way at 1 MiB/s: at least a second for both.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(950));
    const json after = admin("GET", "/_test/transfers");
    // The counters are cumulative, so each difference against the earlier snapshot must equal
    // exactly one object's size.
    EXPECT_EQ(after["received"].get<std::uint64_t>() - before["received"].get<std::uint64_t>(), content.size());
    EXPECT_EQ(after["sent"].get<std::uint64_t>() - before["sent"].get<std::uint64_t>(), content.size());

    admin("POST", "/_test/config", R"({"object_bytes_per_second": 0})");
    // A negative pace is refused with HTTP 400.
    EXPECT_EQ(adminRaw("POST", "/_test/config", R"({"object_bytes_per_second": -1})").status, 400);
}

TEST_F(ObjectAndFaultTest, UrlsAreBoundToMethodObjectAndSignature) {
    std::string content;
    const std::string name = storedObject(content);
    const std::string url = downloadUrl(name);
    ASSERT_EQ(httpCall("GET", url).body, content);

    std::string tampered = url;
    // Each variant changes one thing: the URL's last character, the first five characters of the
    // object name, or the first digit of the expiry raised by one modulo ten (e.g. 1700086400
    // becomes 2700086400). Each must be refused with 403.
    tampered.back() = tampered.back() == '0' ? '1' : '0';
    std::string otherObject = url;
    otherObject.replace(otherObject.find(name), 5, "00000");
    std::string longer = url;
    const auto exp = longer.find("expires=") + 8;
    longer.replace(exp, 1, std::to_string((longer[exp] - '0' + 1) % 10));
    for (const auto& bad : {tampered, otherObject, longer}) {
        EXPECT_EQ(httpCall("GET", bad).status, 403) << bad;
    }
    // The PUT through a GET URL is refused, and the second GET shows the object still holds its
    // original bytes.
    EXPECT_EQ(httpCall("PUT", url, {}, "overwrite").status, 403) << "a GET URL does not allow PUT";
    EXPECT_EQ(httpCall("GET", url).body, content) << "the refused PUT changed nothing";
}

// The test API's object URL is a working pre-signed GET of that object and nothing more.
TEST_F(ObjectAndFaultTest, TestApiObjectUrlFetchesThatObjectOnly) {
    std::string content;
    const std::string name = storedObject(content);
    // The URL built by the test API must hold /object/ and serve only GET. The API answers 404 for
    // a well-formed but absent name and 400 for a name that breaks the object-name rules.
    const json reply = json::parse(adminRaw("GET", "/_test/object-url/" + name).body);
    const std::string url = reply.value("url", "");
    ASSERT_NE(url.find("/object/"), std::string::npos) << reply.dump();
    EXPECT_EQ(httpCall("GET", url).body, content);
    EXPECT_EQ(httpCall("PUT", url, {}, "overwrite").status, 403) << "a GET URL does not allow PUT";
    EXPECT_EQ(adminRaw("GET", "/_test/object-url/none.bin").status, 404);
    EXPECT_EQ(adminRaw("GET", "/_test/object-url/.hidden").status, 400);
}

TEST_F(ObjectAndFaultTest, ExpiredUrlIsRefused) {
    std::string content;
    const std::string name = storedObject(content);
    // The URL asks for 86400 seconds, yet with url_ttl_s at 1 it must be refused after the 2.1 s
    // wait, so the configured lifetime governs. The refusal body names the reason.
    admin("POST", "/_test/config", R"({"url_ttl_s": 1})");
    const std::string url = downloadUrl(name);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    const HttpReply reply = httpCall("GET", url);
    EXPECT_EQ(reply.status, 403);
    EXPECT_NE(reply.body.find("expired"), std::string::npos) << reply.body;
}

TEST_F(ObjectAndFaultTest, BadObjectNamesAndUnknownObjectsAreRefused) {
    // Each name breaks an object-name rule, the empty one included, and asking for its upload URL
    // gives envelope code 400.
    for (const char* name : {"a/b.txt", "../x.txt", "..", ".hidden", ""}) {
        const json reply = call("/common/common/getUploadUrl", {{"userId", "u100"},
                                                                {"dir", "attachment"},
                                                                {"objectName", name},
                                                                {"expiration", "60"},
                                                                {"increment", "0"}});
        EXPECT_EQ(reply["code"], 400) << name << ": " << reply.dump();
    }
    const json missing = call("/common/common/getDownloadUrl", {{"userId", "u100"},
                                                                {"dir", "attachment"},
                                                                {"objectName", "nothing_1.pdf"},
                                                                {"expiration", "60"},
                                                                {"increment", "0"}});
    // A well-formed name with no stored object gets 404 for a download URL. A dir other than
    // "attachment", here "images", gets 400.
    EXPECT_EQ(missing["code"], 404);
    const json badDir = call(
        "/common/common/getUploadUrl",
        {{"userId", "u100"}, {"dir", "images"}, {"objectName", "a_1.png"}, {"expiration", "60"}, {"increment", "0"}});
    EXPECT_EQ(badDir["code"], 400);
}

TEST_F(ObjectAndFaultTest, ServiceFaultsComeInOrderThenNormalBehaviourReturns) {
    const std::string path = "/note/storageCapacity/residueUserStorage";
    // The six queued replies are used one per request, in order. They are a bare code, a 200 whose
    // data has the wrong type, a raw HTTP error page, a closed connection, a body cut after 7
    // bytes, and a 300 ms delay before the normal answer.
    admin("POST", "/_test/faults",
          json{{"path", path},
               {"replies", json::array({json{{"code", 401}}, json{{"code", 200}, {"data", "not a number"}},
                                        json{{"http_status", 502}, {"body", "<html>down</html>"}}, json{{"drop", true}},
                                        json{{"truncate_at", 7}}, json{{"delay_ms", 300}}})}}
              .dump());
    // Each send is signed with the current time and a fresh nonce, so the replay check never
    // refuses a repeat.
    auto send = [&] {
        return post(path, signedBody({{"userId", "u100"}}, kSecret, std::to_string(clockMs()), freshNonce()), session_);
    };
    HttpReply r = send();
    // A fault given only a code is wrapped in an envelope whose data is null.
    EXPECT_EQ(json::parse(r.body), json::parse(R"({"code":401,"data":null})"));
    r = send();
    EXPECT_EQ(json::parse(r.body)["data"], "not a number");
    r = send();
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, "<html>down</html>");
    r = send();
    // A drop closes the connection without any response, which curl reports as CURLE_GOT_NOTHING.
    // The cut reply gives CURLE_PARTIAL_FILE with exactly 7 body bytes.
    EXPECT_EQ(r.rc, CURLE_GOT_NOTHING) << curl_easy_strerror(r.rc);
    r = send();
    EXPECT_EQ(r.rc, CURLE_PARTIAL_FILE) << curl_easy_strerror(r.rc);
    EXPECT_EQ(r.body.size(), 7u);
    const auto start = std::chrono::steady_clock::now();
    r = send();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(json::parse(r.body)["code"], 200) << "a delay is followed by the normal reply";
    r = send();
    // Once the six faults are used, the seventh request gets the service's own reply.
    EXPECT_EQ(json::parse(r.body)["code"], 200) << "the queue is used up";

    // The request log saw all of them, with the codes answered.
    const json log = admin("GET", "/_test/requests");
    std::vector<json> codes;
    for (const auto& entry : log) {
        EXPECT_EQ(entry["path"], path);
        EXPECT_EQ(entry["params"]["userId"], "u100");
        EXPECT_EQ(entry["authorization"], session_.token);
        EXPECT_EQ(entry["userToken"], session_.userToken);
        codes.push_back(entry["code"]);
    }
    // Seven requests are logged. The 502 and the drop carry no envelope code and log null, while
    // the cut reply logs the 200 its envelope held.
    EXPECT_EQ(codes, (std::vector<json>{401, 200, nullptr, nullptr, 200, 200, 200}));
    admin("POST", "/_test/clear-requests");
    EXPECT_TRUE(admin("GET", "/_test/requests").empty());
}

TEST_F(ObjectAndFaultTest, ObjectFaultsTruncateDropAndFail) {
    std::string content;
    const std::string name = storedObject(content);
    const std::string url = downloadUrl(name);
    // Faults on "/object/" act on pre-signed transfers: a cut at 1000000 bytes, a drop, a 503 with
    // a short body, and a 300 ms pause after the first 1000 bytes.
    admin("POST", "/_test/faults",
          json{{"path", "/object/"},
               {"replies", json::array({json{{"truncate_at", 1000000}}, json{{"drop", true}},
                                        json{{"http_status", 503}, {"body", "busy"}},
                                        json{{"stall_after", 1000}, {"stall_ms", 300}}})}}
              .dump());
    HttpReply r = httpCall("GET", url);
    EXPECT_EQ(r.rc, CURLE_PARTIAL_FILE) << curl_easy_strerror(r.rc);
    EXPECT_EQ(r.body, content.substr(0, 1000000));
    r = httpCall("GET", url);
    EXPECT_EQ(r.rc, CURLE_GOT_NOTHING) << curl_easy_strerror(r.rc);
    r = httpCall("GET", url);
    EXPECT_EQ(r.status, 503);
    const auto start = std::chrono::steady_clock::now();
    r = httpCall("GET", url);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    // The stall only delays the transfer: the whole 3 MiB still arrives, and the next GET is
    // answered normally.
    EXPECT_EQ(r.body, content) << "a stall is followed by the rest of the object";
    r = httpCall("GET", url);
    EXPECT_EQ(r.body, content);

    // A drop queued here is removed by clear-faults before any request uses it.
    admin("POST", "/_test/faults", json{{"path", "/object/"}, {"replies", json::array({json{{"drop", true}}})}}.dump());
    admin("POST", "/_test/clear-faults");
    EXPECT_EQ(httpCall("GET", url).body, content) << "cleared faults are gone";
}

// Ranged GETs as an object store answers them, and as one that ignores Range does.
TEST_F(ObjectAndFaultTest, ByteRangesAreAnsweredOrIgnoredWhenTheStoreIsSetTo) {
    std::string content;
    const std::string name = storedObject(content);
    const std::string url = downloadUrl(name);
    // size is 3145728, so total is "/3145728".
    const std::size_t size = content.size();
    const std::string total = "/" + std::to_string(size);
    struct Case {
        std::string range;  // the Range header's value; empty: none
        long status;
        std::size_t first, length;  // the bytes expected back (206 and 200)
        std::string contentRange;
    };
    const Case cases[] = {
        {"", 200, 0, size, ""},
        {"bytes=0-9", 206, 0, 10, "bytes 0-9" + total},
        {"bytes=1048576-1114111", 206, 1 << 20, 65536, "bytes 1048576-1114111" + total},
        {"bytes=" + std::to_string(size - 4) + "-", 206, size - 4, 4,
         "bytes " + std::to_string(size - 4) + "-" + std::to_string(size - 1) + total},
        {"bytes=-5", 206, size - 5, 5, "bytes " + std::to_string(size - 5) + "-" + std::to_string(size - 1) + total},
        {"bytes=" + std::to_string(size - 2) + "-" + std::to_string(size + 100), 206, size - 2, 2,
         "bytes " + std::to_string(size - 2) + "-" + std::to_string(size - 1) + total},
        {"bytes=" + std::to_string(size) + "-", 416, 0, 0, "bytes */" + std::to_string(size)},
        {"bytes=" + std::to_string(size + 10) + "-" + std::to_string(size + 20), 416, 0, 0, "bytes */" + std::to_string(size)},
        {"bytes=0-1,5-6", 200, 0, size, ""},  // several ranges: the whole object
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        std::vector<std::string> headers;
        if (!c.range.empty()) headers.push_back("Range: " + c.range);
        const HttpReply r = httpCall("GET", url, headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("Content-Range"), c.contentRange);
        EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
        if (c.status != 416) {
            // No body is compared for 416, but every reply here must still state Accept-Ranges:
            // bytes.
            EXPECT_TRUE(r.body == content.substr(c.first, c.length)) << r.body.size() << " bytes";
        }
    }

    // A fault counts the bytes of the ranged reply: cut 100 bytes in.
    admin("POST", "/_test/faults",
          json{{"path", "/object/"}, {"replies", json::array({json{{"truncate_at", 100}}})}}.dump());
    // truncate_at counts from the start of the ranged body, not the object, so the 100 bytes
    // received are those at offset 2000000.
    HttpReply cut = httpCall("GET", url, {"Range: bytes=2000000-2099999"});
    EXPECT_EQ(cut.rc, CURLE_PARTIAL_FILE) << curl_easy_strerror(cut.rc);
    EXPECT_TRUE(cut.body == content.substr(2000000, 100)) << cut.body.size() << " bytes";

    // A store that ignores Range sends the whole object, and says nothing of ranges.
    admin("POST", "/_test/config", json{{"ignore_ranges", 1}}.dump());
    // With ignore_ranges set, even a range that would have given 416 comes back as 200 with the
    // whole object and no range headers.
    for (const std::string& range : std::vector<std::string>{"bytes=0-9", "bytes=-5", "bytes=" + std::to_string(size) + "-"}) {
        SCOPED_TRACE(range);
        const HttpReply r = httpCall("GET", url, {"Range: " + range});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Range"), "");
        EXPECT_EQ(r.header("Accept-Ranges"), "");
        EXPECT_TRUE(r.body == content) << r.body.size() << " bytes";
    }
}

TEST_F(ObjectAndFaultTest, TestApiIsGuardedAndRefusesBadInput) {
    // Without the token header, or with a wrong token, the test API answers 401.
    EXPECT_EQ(httpCall("GET", base_ + "/_test/records").status, 401);
    EXPECT_EQ(httpCall("GET", base_ + "/_test/records", {"X-Test-Token: wrong"}).status, 401);
    struct Case {
        const char* path;
        const char* body;
    };
    // Each body is wrong in one way: an unknown fault path, an unknown reply member, a negative
    // delay after a valid reply, a stall without its length, a negative quota, an unknown config
    // key beside a valid one, text that is not JSON, a folder name with a slash, an unknown parent
    // folder, and an unknown token kind.
    const Case cases[] = {
        {"/_test/faults", R"({"path": "/nowhere", "replies": [{"code": 500}]})"},
        {"/_test/faults", R"({"path": "/object/", "replies": [{"what": 1}]})"},
        {"/_test/faults", R"({"path": "/object/", "replies": [{"code": 500}, {"delay_ms": -1}]})"},
        {"/_test/faults", R"({"path": "/object/", "replies": [{"stall_after": 10}]})"},
        {"/_test/config", R"({"quota": -5})"},
        {"/_test/config", R"({"quota": 10, "colour": "red"})"},
        {"/_test/config", "not json"},
        {"/_test/folders", R"({"parentFolderId": "0", "name": "a/b"})"},
        {"/_test/folders", R"({"parentFolderId": "nope", "name": "a"})"},
        {"/_test/expire-tokens", R"({"which": "both"})"},
    };
    // The records snapshot taken before the refused posts must equal the one taken after, so none
    // of them stored anything.
    const json records = admin("GET", "/_test/records");
    for (const auto& c : cases) {
        const HttpReply r = adminRaw("POST", c.path, c.body);
        EXPECT_EQ(r.status, 400) << c.path << " " << c.body << ": " << r.body;
    }
    EXPECT_EQ(admin("GET", "/_test/records"), records);
    EXPECT_EQ(call("/note/storageCapacity/residueUserStorage", {{"userId", "u100"}})["data"], kDefaultQuotaBytes)
        << "a refused config changed nothing";
    // None of the refused fault lists was queued: an object request still meets the URL check.
    EXPECT_EQ(httpCall("GET", base_ + "/object/x").status, 403);
}

// Options without adminToken start a server with no test API, so /_test paths answer 404 even when
// an empty X-Test-Token header is sent.
TEST(TestApiOffTest, WithoutAdminTokenTheTestApiIsOff) {
    char pattern[] = "/tmp/skyfold-cloud-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    {
        ServerOptions options;
        options.dataDir = std::filesystem::path(pattern) / "data";
        options.appSecret = kSecret;
        CloudServer server(options);
        server.startInBackground();
        EXPECT_EQ(httpCall("GET", server.baseUrl() + "/_test/records", {"X-Test-Token: "}).status, 404);
    }
    std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace skyfold::emulator::testing
