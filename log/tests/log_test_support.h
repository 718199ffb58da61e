// Shared pieces of the log tests: a private temporary folder, file helpers and a clock
// that only moves when the test moves it.
#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log_clock.h"

namespace skyfold::testing_support {

// 2024-01-31 09:05:07 UTC
constexpr std::int64_t kFixedSecond = 1706691907;

// Starts at kFixedSecond plus `fractionMs` milliseconds; the wall clock moves with the tick.
struct ManualClock : LogClock {
    std::atomic<std::int64_t> fractionMs{0};
    std::atomic<std::uint64_t> tick{5000000};
    std::int64_t wallMilliseconds() const override {
        return kFixedSecond * 1000 + fractionMs.load() + static_cast<std::int64_t>(tick.load() - 5000000);
    }
    std::int64_t wallSeconds() const override { return wallMilliseconds() / 1000; }
    std::uint64_t tickMs() const override { return tick.load(); }
    void advanceMs(std::uint64_t ms) { tick += ms; }
};

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/skyfold-log-test-XXXXXX";
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::filesystem::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

inline std::size_t countOf(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
}

}  // namespace skyfold::testing_support
