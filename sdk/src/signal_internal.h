// Shared between the signalling thread and the action dispatcher.
#pragma once

#include "signalling.h"

namespace tovrin
{

// A copy of the callbacks installed by the last start, taken under the context mutex.
SignalCallbacks signal_callbacks(SignalContext *ctx);
// Status that a "close" action with this reason ends the connection with.
int32_t signal_close_status(const char *reason);

} // namespace tovrin
