// Faults queued by the test API: per path (a service endpoint, or "/object/" for object
// transfers) a list of replies that the next requests get one by one before behaviour is
// normal again. Besides the queues, a random share of every request may be given a fault
// drawn from a list (a fault campaign); queued faults come first. Thread-safe: requests take
// faults from many threads at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace skyfold::emulator {

struct Fault {
    enum class Kind { Envelope, Raw, Delay, Drop, Truncate, Stall };
    Kind kind = Kind::Envelope;
    int code = 0;                 // Envelope
    nlohmann::json data;          // Envelope (null when not given)
    std::string msg;              // Envelope: its "msg" (none when empty)
    int httpStatus = 200;         // Raw
    std::string body;             // Raw
    std::string location;         // Raw: a Location header (redirects), empty for none
    std::int64_t padTo = 0;       // Raw: the body followed by spaces up to this many bytes
    int delayMs = 0;              // Delay
    std::int64_t truncateAt = 0;  // Truncate
    std::int64_t stallAfter = 0;  // Stall: bytes sent before the pause
    int stallMs = 0;              // Stall: length of the pause

    // One reply as the test API describes it; nullopt and `error` set when it is not one.
    static std::optional<Fault> fromJson(const nlohmann::json& reply, std::string& error);
};

// Random faults: each request not answered by a queued fault gets, with probability `rate`,
// one of `replies` picked with equal chance; `injected[i]` counts the times reply i was given.
struct RandomFaults {
    double rate = 0;
    std::vector<Fault> replies;
    std::uint64_t seed = 0;
    std::vector<std::uint64_t> injected;
    std::uint64_t requests = 0;  // requests drawn for since the mode was set
};

class FaultQueue {
public:
    void push(const std::string& path, std::deque<Fault> replies);
    std::optional<Fault> next(const std::string& path);
    bool pending(const std::string& path);  // a fault is queued for the path
    void clear();  // the queues and the random mode
    // Replaces the random mode; a rate of 0 or no replies turns it off.
    void setRandom(double rate, std::vector<Fault> replies, std::uint64_t seed);
    // The random mode's figures: {"rate", "requests", "injected": [count per reply]}.
    nlohmann::json randomFigures();

    // Waits out a fault's delay or stall on the request's thread: `wait` long, or less when
    // releaseWaits() is called meanwhile or `gone` (may be empty; asked every 20 ms, outside
    // the lock) says the client has gone.
    void pause(std::chrono::milliseconds wait, const std::function<bool()>& gone = {});
    // Ends every delay and stall under way now (POST /_test/release-waits): a test holds a
    // transfer for as long as its checks need, then lets it finish at once.
    void releaseWaits();

private:
    std::mutex mu_;  // guards queues_, random_, rng_ and releases_
    std::condition_variable released_;
    std::uint64_t releases_ = 0;  // times releaseWaits() was called
    std::map<std::string, std::deque<Fault>> queues_;
    RandomFaults random_;
    std::mt19937_64 rng_;
};

}  // namespace skyfold::emulator
