// A request that creates an item, signed once for all its tries.
//
// The first send signs the parameters and keeps the form body here; a later try passes the
// same object back and the very same body goes out again (same nonce, same timestamp). Of
// two copies that both reach the service (one held back in transit after the client gave
// up on it, and the try after it), the service's replay check refuses the second, so the
// item is made once. A copy refused that way comes back as CallFailure::Replayed: an earlier
// copy reached the service, or the body's time has passed and no copy can be carried out
// any more; the caller looks for the item in the listing before it signs a new request.
// A body refused for its credentials (401, 406) made nothing: the call that signed it signs
// it anew after the refresh, unless a copy of it went unanswered (that one may have been
// carried out while its credentials were still good).
#pragma once

#include <string>

namespace skyfold {

struct SignedOnce {
    std::string body;  // the signed form body; empty until the first send
};

}  // namespace skyfold
