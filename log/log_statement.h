// Stream-style log statements and the process-wide sink slots.
//
//   LogStatement(INF) << L"进入路径: " << path << std::endl;    // wide (UTF-32 in memory)
//   LogStatementA(ERR) << "HTTP Error: " << e.what() << std::endl; // narrow (UTF-8 bytes)
//
// A statement collects its text and, when it is destroyed, hands level and text to the
// sink registered for its kind; with no sink registered the text is dropped. Statements
// are private to the thread that makes them and never throw towards the caller.
// The sink slots are set once at start-up (setLogSinks) and only read afterwards.
#pragma once

#include <atomic>
#include <sstream>
#include <string>

namespace skyfold {

// Levels: one bit each; the line prefix prints their names.
constexpr int CRT = 1;
constexpr int ERR = 2;
constexpr int WAN = 4;
constexpr int INF = 8;
constexpr int VBS = 16;
constexpr int DBG = 32;
constexpr int PRF = 64;
constexpr int TRC = 128;
constexpr int SPK = 256;

using WideLogSinkFn = void (*)(int level, std::wstring text);
using NarrowLogSinkFn = void (*)(int level, std::string text);

// The two sink slots, created empty on first use and never destroyed.
struct LogSinks {
    std::atomic<WideLogSinkFn> wide{nullptr};
    std::atomic<NarrowLogSinkFn> narrow{nullptr};
    static LogSinks& instance();
};

// Stores the wide sink, then the narrow sink. Either may be null to leave its slot empty.
void setLogSinks(WideLogSinkFn wide, NarrowLogSinkFn narrow);

class LogStatement : public std::wostringstream {
public:
    explicit LogStatement(int level);
    ~LogStatement() override;
    LogStatement(const LogStatement&) = delete;
    LogStatement& operator=(const LogStatement&) = delete;

private:
    int level_;
};

class LogStatementA : public std::ostringstream {
public:
    explicit LogStatementA(int level);
    ~LogStatementA() override;
    LogStatementA(const LogStatementA&) = delete;
    LogStatementA& operator=(const LogStatementA&) = delete;

private:
    int level_;
};

}  // namespace skyfold
