// The process logger: the one log writer of the process, created on first open and never
// destroyed, and the two sinks that log statements reach it through.
//
//   openProcessLogger();                    // once, at start-up
//   setLogSinks(WideLogSink, NarrowLogSink);
//
// Threads: the sinks and the level writers may be called from any thread; opening is
// serialised and a later open changes nothing.
#pragma once

#include <cstdarg>
#include <string>

#include "log/log_cfg.h"
#include "log/log_impl.h"
#include "log/log_io_file.h"
#include "log/log_lock.h"
#include "log/log_statement.h"

namespace skyfold {

using ProcessLogCfg = Log_Cfg_T<Log_Cfg_Heap_Reg, Log_Cfg>;
using ProcessLogIO = Log_Uni_Type<Log_IO_FILE, LOG_TOK_Log_IO_FILE_Pemvale_LoggerLog_IO_FILE>;
using ProcessLogger = Log_Impl_T<ProcessLogIO, Log_Win32_Process_Mutex, ProcessLogCfg>;

// Opens the process logger with the entry point's configuration: file "log/sky_fold.log"
// relative to applicationFolder(), title "Pemvale Logging File!", level 15, console_level 15,
// everything else default, cfg_file/cfg_section empty. Returns log_init's result.
int openProcessLogger();

// Defaults (output 1), then `cfg` when given, then its configuration file, module = the
// executable; then log_singleton_open. 0 or the errno of opening the log file.
int log_init(const ProcessLogCfg* cfg);
// Creates and opens the process logger unless it exists (then 0 and nothing changes). A
// relative `file` is taken relative to the executable's folder.
int log_singleton_open(const ProcessLogCfg& cfg);
// The process logger, or null before it was opened.
ProcessLogger* processLogger();

// Formatted level writers (printf rules; wide ones use swprintf rules, "%ls" for wide
// strings). The text is cut at 81919 characters. ERR and WAN lines are flushed.
void log_err(ProcessLogger* logger, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_wan(ProcessLogger* logger, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_inf(ProcessLogger* logger, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_vbs(ProcessLogger* logger, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_dbg(ProcessLogger* logger, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_err_w(ProcessLogger* logger, const wchar_t* format, ...);
void log_wan_w(ProcessLogger* logger, const wchar_t* format, ...);
void log_inf_w(ProcessLogger* logger, const wchar_t* format, ...);
void log_vbs_w(ProcessLogger* logger, const wchar_t* format, ...);
void log_dbg_w(ProcessLogger* logger, const wchar_t* format, ...);

// The file half of NarrowLogSink: the level writer of `level`, then, for ERR, WAN and INF,
// a flush under the logger's lock. Nothing is echoed.
void writeProcessLog(int level, const std::string& text);

// Sinks for the log statements: write the text through the level writer of `level`
// (ERR, WAN, INF, VBS, DBG; other levels are not written), flush for ERR, WAN and INF, then
// echo the text unchanged to standard output. Never throw.
void WideLogSink(int level, std::wstring text);
void NarrowLogSink(int level, std::string text);

}  // namespace skyfold
