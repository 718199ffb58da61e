/*
 * Log statements deliver their text when they are destroyed. An ERR statement is first recorded
 * among the recent errors, and then the text goes to the sink registered for its kind. Each
 * exception is swallowed so that destruction never fails.
 */
#include "log/log_statement.h"

#include "log/recent_errors.h"
#include "platform/text.h"

namespace skyfold {

LogSinks& LogSinks::instance() {
    static LogSinks* sinks = new LogSinks();  // never destroyed: statements may run at exit
    return *sinks;
}

void setLogSinks(WideLogSinkFn wide, NarrowLogSinkFn narrow) {
    LogSinks::instance().wide.store(wide);
    LogSinks::instance().narrow.store(narrow);
}

LogStatement::LogStatement(int level) : level_(level) {}

LogStatement::~LogStatement() {
    // Only a level exactly equal to ERR is recorded, and wide text is converted to UTF-8 first.
    if (level_ == ERR) {
        try {
            RecentErrors::instance().record(wideToUtf8(str()));
        } catch (...) {
        }
    }
    // The slot is read at each destruction, so a sink set later applies to the statements that
    // follow.
    if (auto sink = LogSinks::instance().wide.load()) {
        try {
            sink(level_, str());
        } catch (...) {
            // a statement never fails towards its caller
        }
    }
}

LogStatementA::LogStatementA(int level) : level_(level) {}

LogStatementA::~LogStatementA() {
    if (level_ == ERR) {
        try {
            RecentErrors::instance().record(str());
        } catch (...) {
        }
    }
    if (auto sink = LogSinks::instance().narrow.load()) {
        try {
            sink(level_, str());
        } catch (...) {
        }
    }
}

}  // namespace skyfold
