// Text pieces of log lines and banners that do not depend on the writer's types.
// All functions are reentrant; the time stamp cache is per thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace skyfold {

enum class LogTimeForm { Long, Short, FileName };

// Local time of `seconds`: Long "%y/%m/%d-%H:%M:%S mmm", Short "%H:%M:%S mmm",
// FileName "%Y-%m-%d_%H-%M-%S" (no milliseconds). Appended to `out`.
void appendLogTime(std::string& out, std::int64_t seconds, unsigned milliseconds, LogTimeForm form);

// "CRT" for 0 and 1; otherwise the level rounded up to a power of two 2^k names entry k+1
// of UNK CRT ERR WAN INF VBS DBG PRF TRC SPK, and "UNK" beyond the table.
const char* logLevelName(int level);

// Banners that open and close each log file; `created`/`end` pick "Created"/"Continued"
// and "End"/"Continue".
std::string logHeadBanner(std::string_view title, bool created, std::string_view timeText,
                          std::string_view application, int pid, std::string_view version);
std::string logTailBanner(std::string_view title, bool end, std::string_view timeText, int pid);

// The project version compiled into the program (the head banner's "Version").
const char* logVersionText();

// Ids shown in the line prefix; the thread id is cached per thread.
int logProcessId();
int logThreadId();

}  // namespace skyfold
