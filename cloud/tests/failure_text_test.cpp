/*
 * Checks that failureWithoutDurations maps two transport error texts to one string only when they
 * differ in nothing but a duration, so a failure repeated over attempts reads as one.
 */
#include <gtest/gtest.h>

#include "cloud/failure_text.h"

namespace skyfold {
namespace {

// Two attempts' texts are one failure when only their durations differ.
TEST(FailureText, AttemptsThatFailedAlikeReadAlikeWhateverTheyTook) {
    const struct {
        const char* name;
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"refused connection", "POST request failed: Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server",
         "POST request failed: Failed to connect to 127.0.0.1 port 1 after 13 ms: Couldn't connect to server", true},
        {"time-out", "Operation timed out after 30001 milliseconds with 0 bytes received",
         "Operation timed out after 29998 milliseconds with 0 bytes received", true},
        {"another port", "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server",
         "Failed to connect to 127.0.0.1 port 2 after 0 ms: Couldn't connect to server", false},
        {"another failure", "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server",
         "Empty reply from server", false},
        {"bytes received differ", "Operation timed out after 5 milliseconds with 0 bytes received",
         "Operation timed out after 5 milliseconds with 7 bytes received", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the figure after "after " is masked: 0 ms and 13 ms match, while a different port
        // or byte count keeps the texts apart.
        EXPECT_EQ(failureWithoutDurations(c.a) == failureWithoutDurations(c.b), c.same)
            << failureWithoutDurations(c.a) << "\n" << failureWithoutDurations(c.b);
    }
    // An "after" followed by a word, a comma or the end of the text is left as it is; only the one
    // followed by a figure becomes #.
    EXPECT_EQ(failureWithoutDurations("no figure after a word, after 7 ms, after"),
              "no figure after a word, after # ms, after");
}

}  // namespace
}  // namespace skyfold
