// How a service call or an object transfer failed, as far as the caller must tell them apart:
// a failure that heals by waiting (the service or the store could not be reached, timed out,
// or sent something that is not its answer) against an answer that refuses the request,
// which counts against the task that made it.
#pragma once

namespace skyfold {

enum class CallFailure {
    None,       // the call succeeded
    Transient,  // no answer: try again later, it does not count against the task
    Refused,    // the service answered and said no
};

}  // namespace skyfold
