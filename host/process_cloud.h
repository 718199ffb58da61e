// The client's one CloudApi, owned by the host: built from the environment on first use
// (thread-safe) and never destroyed. The host wires the cloud client's user-facing events to
// the shell here ("please sign in" becomes a console line and a desktop notification), so the
// cloud client itself knows nothing of the shell. Every call reloads the user record while
// none has been loaded. Any thread.
#pragma once

#include "cloud/cloud_api.h"

namespace skyfold {

CloudApi& processCloud();
// The same client without the reload: for readers of its state (the status report, the
// status icon), which must neither wait for the service lock nor ask the user to sign in.
CloudApi& processCloudAsIs();

}  // namespace skyfold
