// Test double of a desktop notification daemon (none can run in a headless test): owns
// org.freedesktop.Notifications on a given bus, records every Notify call and answers it,
// or stays silent when told to, to show that the client does not wait for ever.
// Serves on a thread of its own until destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dbus/dbus.h>

namespace skyfold::test {

struct NotifyCall {
    std::string appName;
    std::uint32_t replacesId = 0;
    std::string appIcon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::int32_t expireTimeout = 0;
};

class FakeNotificationServer {
public:
    enum class Mode { Answer, Silent };
    FakeNotificationServer(const std::string& busAddress, std::vector<std::string> capabilities, Mode mode);
    FakeNotificationServer(const FakeNotificationServer&) = delete;
    FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;
    ~FakeNotificationServer();

    // True once the name is owned and the server answers.
    bool ready() const { return ready_; }
    std::vector<NotifyCall> calls() const;

private:
    void serve();
    void handle(DBusMessage* m);

    DBusConnection* connection_ = nullptr;
    std::vector<std::string> capabilities_;
    Mode mode_;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<NotifyCall> calls_;  // guarded by mutex_
    dbus_uint32_t lastId_ = 0;       // the serving thread's only
    std::thread thread_;
};

}  // namespace skyfold::test
