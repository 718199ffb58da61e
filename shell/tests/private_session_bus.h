// A private session bus for one test: a dbus-daemon of our own, listening in a fresh
// temporary folder, with no service activation. Stopped (SIGTERM, reaped) and its folder
// removed in the destructor.
#pragma once

#include <filesystem>
#include <string>

#include <sys/types.h>

namespace skyfold::test {

class PrivateSessionBus {
public:
    PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
    ~PrivateSessionBus();

    // Empty when the daemon could not be started; why() says what went wrong.
    const std::string& address() const { return address_; }
    const std::string& why() const { return why_; }

private:
    std::filesystem::path folder_;
    pid_t pid_ = -1;
    std::string address_;
    std::string why_;
};

}  // namespace skyfold::test
