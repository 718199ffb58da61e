/*
 * Keeps every log statement of the process in one locked buffer that lives until exit, and checks
 * that buffer for registered secrets. install() hands the log module two sinks that both feed
 * append(), which adds a level tag and a line end to each statement. size() and since() let a test
 * take a mark and read only what was logged after it. LeakCheck, registered by installLeakCheck(),
 * installs the sinks before the tests and afterwards reports each added secret found in the
 * buffer.
 */
#include "tests/support/log_capture.h"

#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "log/log_statement.h"
#include "platform/text.h"

namespace skyfold::testsupport {
namespace {

struct Captured {
    std::mutex lock;
    std::string text;
    std::set<std::string> secrets;
};

Captured& captured() {
    static Captured* c = new Captured();  // statements may run at exit
    return *c;
}

void append(int level, const std::string& utf8) {
    Captured& c = captured();
    std::lock_guard guard(c.lock);
    c.text += level == ERR ? "[ERR] " : "[INF] ";
    c.text += utf8;
    // A newline is added only when the statement lacks one, so "a\n" and "a" both end up as
    // exactly one line.
    if (c.text.empty() || c.text.back() != '\n') c.text.push_back('\n');
}

void wideSink(int level, std::wstring text) { append(level, wideToUtf8(text)); }
void narrowSink(int level, std::string text) { append(level, text); }

class LeakCheck : public ::testing::Environment {
public:
    void SetUp() override { LogCapture::install(); }
    void TearDown() override {
        const auto leaked = LogCapture::leakedSecrets();
        // Only the first four characters are printed, so the failure message does not itself put
        // the whole credential in the output.
        for (const auto& s : leaked) ADD_FAILURE() << "a credential used by the tests reached the log: " << s.substr(0, 4) << "…";
    }
};

}  // namespace

void LogCapture::install() { setLogSinks(wideSink, narrowSink); }

std::size_t LogCapture::size() {
    std::lock_guard guard(captured().lock);
    return captured().text.size();
}

std::string LogCapture::since(std::size_t mark) {
    std::lock_guard guard(captured().lock);
    // The text only grows, so a mark taken at the current end yields "" here; this check also
    // keeps substr from throwing on a mark past the end.
    return mark < captured().text.size() ? captured().text.substr(mark) : std::string();
}

std::string LogCapture::all() { return since(0); }

void LogCapture::addSecret(const std::string& secret) {
    if (secret.size() < 6) return;  // too short to search for without false alarms
    std::lock_guard guard(captured().lock);
    captured().secrets.insert(secret);
}

std::vector<std::string> LogCapture::leakedSecrets() {
    std::lock_guard guard(captured().lock);
    std::vector<std::string> leaked;
    for (const auto& s : captured().secrets)
        if (captured().text.find(s) != std::string::npos) leaked.push_back(s);
    return leaked;
}

void installLeakCheck() { ::testing::AddGlobalTestEnvironment(new LeakCheck()); }

}  // namespace skyfold::testsupport
