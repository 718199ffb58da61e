// Whether anything accepts connections at a service address: a TCP connect to the host and
// port of an http or https URL, closed at once without a byte sent. Used while queued work
// waits for a service that could not be reached, so that it resumes as soon as the service is
// back instead of at the end of a long pause.
//
// Thread-safe, no shared state. Never throws: a URL it cannot read, a name that does not
// resolve, a refused or timed-out connect all give false. Blocks at most about `timeout`
// per address tried (name resolution through the system resolver is not bounded by it).
#pragma once

#include <chrono>
#include <string>

namespace skyfold {

bool acceptsConnections(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace skyfold
