// A creating save that the service carries out only after the client gave up on it (held
// back in transit past the client's stall limit) leaves one item: the try after it looks for
// the save's item first and saves anew (signed anew) when it is not there yet; the copy that
// lands later makes a second record of the same object, which the next check of the folder
// removes. A save none of whose tries got an answer saves once when the service answers.
#include <fstream>
#include <thread>

#include "sync/tests/engine_fixture.h"

namespace skyfold::testing {
namespace {

namespace fs = std::filesystem;

TEST_F(EngineTest, ACreatingSaveHeldBackInTransitMakesOneItem) {
    // A client that gives up on a reply after one second without a byte.
    engine_.reset();
    services_.reset();
    CloudApiSettings settings = apiSettings();
    settings.limits.stallSeconds = 1;
    api_ = std::make_unique<CloudApi>(settings);
    services_ = std::make_unique<XattrPlaceholderServices>(*api_);
    engine_ = std::make_unique<SyncEngine>(*services_, *queue_, root_, trash_, stop_, activity_, timings_);

    const nlohmann::json drops = nlohmann::json::array(
        {{{"drop", true}}, {{"drop", true}}, {{"drop", true}}, {{"drop", true}}, {{"drop", true}}});
    struct Case {
        const char* name;
        bool folder;
        nlohmann::json faults;         // the replies of the save's first requests
        std::int64_t windowMs;         // how long the service takes a signature; 0: as it is
        std::size_t requestsToSettle;  // the save requests logged once every copy was answered
    };
    const Case cases[] = {
        {"held back.txt", false, nlohmann::json::array({{{"delay_ms", 2500}}}), 0, 2},
        {"held back folder", true, nlohmann::json::array({{{"delay_ms", 2500}}}), 0, 2},
        // No try gets an answer until the service is back; a short window changes nothing now
        // that every try is signed anew.
        {"late.txt", false, drops, 400, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* savePath = c.folder ? "/note/cloudBook/saveFold" : "/note/cloudBook/saveFile";
        if (c.windowMs > 0) server_.setConfig({{"timestamp_window_ms", c.windowMs}});
        server_.setFaults(savePath, c.faults);
        const fs::path item = shelf() / c.name;
        if (c.folder)
            fs::create_directory(item);
        else
            std::ofstream(item, std::ios::binary) << "content of " << c.name;
        engine_->checkAndQueueUpload(pathWide(item));
        drainQueue();
        auto saveRequests = [&] {
            std::size_t n = 0;
            for (const auto& r : server_.requests())
                if (r.value("path", "") == savePath && r["params"].value("name", "") == c.name) ++n;
            return n;
        };
        for (int i = 0; i < 200 && saveRequests() < c.requestsToSettle; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Every copy has been answered: the check of the folder finds a second record, if any.
        engine_->sweepLateCopies();
        EXPECT_EQ(liveRecordsNamed(c.name), 1u) << testsupport::LogCapture::all();
        const nlohmann::json record = recordNamed(c.name);
        ASSERT_TRUE(record.is_object());
        EXPECT_EQ(wideToUtf8(id(item)), record.value("cloudId", ""));
        server_.clearFaults();
        server_.setConfig({{"timestamp_window_ms", 5 * 60 * 1000}});
    }
}

// Services whose creating saves are carried out by the service, after which the item is
// removed locally before the reply is seen: a user's delete that met the item without an id.
class RemovedDuringSave : public XattrPlaceholderServices {
public:
    using XattrPlaceholderServices::XattrPlaceholderServices;
    std::filesystem::path root;
    nlohmann::json saveFile(nlohmann::json record, CallFailure* failure) override {
        return removeAfter(record, XattrPlaceholderServices::saveFile(record, failure));
    }
    nlohmann::json saveFold(nlohmann::json record, CallFailure* failure) override {
        return removeAfter(record, XattrPlaceholderServices::saveFold(record, failure));
    }

private:
    nlohmann::json removeAfter(const nlohmann::json& record, nlohmann::json reply) {
        if (record.is_object() && record.value("status", 0) == 0 && record.contains("name") && !record.contains("cloudId"))
            fs::remove_all(root / "我的书架" / record.at("name").get<std::string>());
        return reply;
    }
};

TEST_F(EngineTest, AnItemRemovedWhileItsCreatingSaveIsOnItsWayIsDeletedInTheCloud) {
    engine_.reset();
    auto services = std::make_unique<RemovedDuringSave>(*api_);
    services->root = root_;
    services_ = std::move(services);
    engine_ = std::make_unique<SyncEngine>(*services_, *queue_, root_, trash_, stop_, activity_, timings_);

    for (const bool folder : {false, true}) {
        const std::string name = folder ? "gone folder" : "gone.txt";
        SCOPED_TRACE(name);
        const fs::path item = shelf() / name;
        if (folder)
            fs::create_directory(item);
        else
            std::ofstream(item, std::ios::binary) << "removed while saved";
        engine_->checkAndQueueUpload(pathWide(item));
        drainQueue();
        ASSERT_FALSE(fs::exists(item));
        EXPECT_EQ(liveRecordsNamed(name), 0u) << testsupport::LogCapture::all();
        std::size_t deleted = 0;
        for (const auto& r : server_.records())
            if (r.value("name", "") == name && r.value("status", 0) == 1) ++deleted;
        EXPECT_EQ(deleted, 1u) << "the save was carried out, then its item deleted";
        EXPECT_TRUE(queue_->pendingTasks().empty());
    }
}

}  // namespace
}  // namespace skyfold::testing
