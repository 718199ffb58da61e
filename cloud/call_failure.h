// How a service call or an object transfer failed, as far as the caller must tell them apart:
// a failure that heals by waiting (the service or the store could not be reached, timed out,
// answered 5xx or something unreadable, or refused a replayed nonce) against an answer that
// refuses the request (any other error code), which trying again later will not change.
#pragma once

namespace skyfold {

enum class CallFailure {
    None,       // the call succeeded
    Transient,  // heals by waiting: try again later, it does not count against the task
    Refused,    // the service answered and said no
    // Only for a body signed once (cloud/signed_once.h): the service refused it as a nonce it
    // has seen or as too old. Whether an earlier copy made the item is for the caller to find.
    Replayed,
};

}  // namespace skyfold
