// Test support: every log statement of the test process, kept in memory, and the check that
// no credential a test used ever reached it.
//
//   LogCapture::install();                       // once, before the code under test logs
//   auto mark = LogCapture::size();
//   ... code that logs ...
//   std::string lines = LogCapture::since(mark); // UTF-8, one statement per line
//   LogCapture::addSecret(token);                // checked by the environment below
//
// installLeakCheck() registers a GoogleTest environment that installs the capture and, when
// the test program ends, fails if the captured log holds any secret added by any test.
// Thread-safe (one lock); the capture lives until the process ends.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace skyfold::testsupport {

class LogCapture {
public:
    static void install();
    static std::size_t size();
    static std::string since(std::size_t mark);
    static std::string all();
    static void addSecret(const std::string& secret);
    // The added secrets (of at least 6 characters) found in the captured text.
    static std::vector<std::string> leakedSecrets();
};

void installLeakCheck();

}  // namespace skyfold::testsupport
