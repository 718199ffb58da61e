/*
 * Parses test-API fault replies and hands them out per request path, either from scripted per-path
 * queues or by seeded random injection. fromJson picks the kind from the first key it finds in a
 * fixed order and range-checks every number. push appends to a path's FIFO, and next serves that
 * FIFO before falling back to random injection. pause sleeps a caller until its time runs out,
 * until releaseWaits is called, or until its gone() check reports true. One mutex guards all the
 * state.
 */
#include "emulator/fault_queue.h"

#include <algorithm>

#include <cstdio>

namespace skyfold::emulator {

std::optional<Fault> Fault::fromJson(const nlohmann::json& reply, std::string& error) {
    if (!reply.is_object()) {
        error = "a reply must be a JSON object";
        return std::nullopt;
    }
    Fault f;
    // This is called only for keys already checked as present, so at() cannot throw here; a
    // non-integer or out-of-range value sets error, so delay_ms 700000 fails.
    auto integer = [&](const char* key, std::int64_t low, std::int64_t high) -> std::optional<std::int64_t> {
        const auto& v = reply.at(key);
        if (!v.is_number_integer() || v.get<std::int64_t>() < low || v.get<std::int64_t>() > high) {
            error = std::string("\"") + key + "\" must be an integer from " + std::to_string(low) + " to " +
                    std::to_string(high);
            return std::nullopt;
        }
        return v.get<std::int64_t>();
    };
    // The first key present wins, in this order; {"code": 0, "delay_ms": 5} becomes a Delay, and
    // "code" is ignored.
    if (reply.contains("drop")) {
        if (reply.at("drop") != true) {
            error = "\"drop\" must be true";
            return std::nullopt;
        }
        f.kind = Fault::Kind::Drop;
    } else if (reply.contains("delay_ms")) {
        auto ms = integer("delay_ms", 0, 600000);
        if (!ms) return std::nullopt;
        f.kind = Fault::Kind::Delay;
        f.delayMs = static_cast<int>(*ms);
    } else if (reply.contains("truncate_at")) {
        auto at = integer("truncate_at", 0, INT64_MAX);
        if (!at) return std::nullopt;
        f.kind = Fault::Kind::Truncate;
        f.truncateAt = *at;
    } else if (reply.contains("stall_after")) {
        auto at = integer("stall_after", 0, INT64_MAX);
        if (!at) return std::nullopt;
        if (!reply.contains("stall_ms")) {
            error = "\"stall_after\" needs \"stall_ms\"";
            return std::nullopt;
        }
        auto ms = integer("stall_ms", 0, 600000);
        if (!ms) return std::nullopt;
        f.kind = Fault::Kind::Stall;
        f.stallAfter = *at;
        f.stallMs = static_cast<int>(*ms);
    } else if (reply.contains("http_status")) {
        auto status = integer("http_status", 100, 599);
        if (!status) return std::nullopt;
        f.kind = Fault::Kind::Raw;
        f.httpStatus = static_cast<int>(*status);
        if (reply.contains("body")) {
            if (!reply.at("body").is_string()) {
                error = "\"body\" must be a string";
                return std::nullopt;
            }
            f.body = reply.at("body").get<std::string>();
        }
        if (reply.contains("location")) {
            if (!reply.at("location").is_string()) {
                error = "\"location\" must be a string";
                return std::nullopt;
            }
            f.location = reply.at("location").get<std::string>();
        }
        if (reply.contains("pad_to")) {
            auto padTo = integer("pad_to", 0, std::int64_t{1} << 30);
            if (!padTo) return std::nullopt;
            f.padTo = *padTo;
        }
    } else if (reply.contains("code")) {
        auto code = integer("code", INT32_MIN, INT32_MAX);
        if (!code) return std::nullopt;
        f.kind = Fault::Kind::Envelope;
        f.code = static_cast<int>(*code);
        // Any JSON value is accepted for data, but list_count below replaces it when present.
        if (reply.contains("data")) f.data = reply.at("data");
        if (reply.contains("msg")) {
            if (!reply.at("msg").is_string()) {
                error = "\"msg\" must be a string";
                return std::nullopt;
            }
            f.msg = reply.at("msg").get<std::string>();
        }
        if (reply.contains("list_count")) {
            // A listing of that many generated files: "item-<i>", 24-hex cloud ids, sizes i % 1000.
            auto count = integer("list_count", 0, 10000000);
            if (!count) return std::nullopt;
            nlohmann::json list = nlohmann::json::array();
            char id[25];
            for (std::int64_t i = 0; i < *count; ++i) {
                // Each id is i + 1 in hex, zero-padded to 24 digits, so i = 0 gives 23 zeros then
                // 1; the buffer adds room for the terminator.
                std::snprintf(id, sizeof id, "%024llx", static_cast<unsigned long long>(i + 1));
                list.push_back({{"cloudId", id},
                                {"name", "item-" + std::to_string(i)},
                                {"fileType", 1},
                                {"fileSize", i % 1000}});
            }
            f.data = {{"list", std::move(list)}};
        }
    } else {
        error = "a reply needs one of \"code\", \"http_status\", \"delay_ms\", \"drop\", \"truncate_at\", \"stall_after\"";
        return std::nullopt;
    }
    return f;
}

void FaultQueue::push(const std::string& path, std::deque<Fault> replies) {
    std::lock_guard lock(mu_);
    // operator[] creates the queue on first use, and earlier replies stay ahead of new ones.
    auto& queue = queues_[path];
    for (auto& f : replies) queue.push_back(std::move(f));
}

std::optional<Fault> FaultQueue::next(const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = queues_.find(path);
    // Scripted replies take precedence, and random injection is consulted only when this path has
    // none queued.
    if (it == queues_.end() || it->second.empty()) {
        if (random_.replies.empty() || random_.rate <= 0) return std::nullopt;
        // A draw at or above rate injects nothing, so a rate of 1 always injects and a rate of
        // 0.25 injects about one request in four.
        ++random_.requests;
        if (std::uniform_real_distribution<double>(0.0, 1.0)(rng_) >= random_.rate) return std::nullopt;
        const auto pick = std::uniform_int_distribution<std::size_t>(0, random_.replies.size() - 1)(rng_);
        ++random_.injected[pick];
        return random_.replies[pick];
    }
    Fault f = std::move(it->second.front());
    it->second.pop_front();
    // Erasing the emptied queue makes pending() true only while replies remain.
    if (it->second.empty()) queues_.erase(it);
    return f;
}

bool FaultQueue::pending(const std::string& path) {
    std::lock_guard lock(mu_);
    return queues_.count(path) != 0;
}

void FaultQueue::clear() {
    std::lock_guard lock(mu_);
    queues_.clear();
    random_ = RandomFaults{};
}

void FaultQueue::setRandom(double rate, std::vector<Fault> replies, std::uint64_t seed) {
    std::lock_guard lock(mu_);
    random_ = RandomFaults{};
    random_.rate = rate;
    random_.injected.assign(replies.size(), 0);
    random_.replies = std::move(replies);
    random_.seed = seed;
    // The same seed reproduces the same draws and picks for the same order of requests.
    rng_.seed(seed);
}

nlohmann::json FaultQueue::randomFigures() {
    std::lock_guard lock(mu_);
    return {{"rate", random_.rate}, {"seed", random_.seed}, {"requests", random_.requests},
            {"injected", random_.injected}};
}

void FaultQueue::pause(std::chrono::milliseconds wait, const std::function<bool()>& gone) {
    const auto until = std::chrono::steady_clock::now() + wait;
    std::unique_lock lock(mu_);
    // Capturing the count first means only a releaseWaits call made after this point ends the
    // wait; the loop also absorbs spurious wake-ups.
    const std::uint64_t generation = releases_;
    while (releases_ == generation && std::chrono::steady_clock::now() < until) {
        if (gone) {
            // gone() runs without the lock so it cannot hold up other queue users, and it is
            // polled at least every 20 ms.
            lock.unlock();
            const bool left = gone();
            lock.lock();
            if (left) return;
            released_.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
        } else {
            released_.wait_until(lock, until);
        }
    }
}

void FaultQueue::releaseWaits() {
    {
        std::lock_guard lock(mu_);
        // Raising the count under the lock keeps a waiter from missing it between its check and
        // its wait.
        ++releases_;
    }
    released_.notify_all();
}

}  // namespace skyfold::emulator
