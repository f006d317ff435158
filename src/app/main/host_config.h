// The host configuration as the client and the host exchange it in user data (ids 11 and 17's
// argument): the video entries and the session-wide fields, never the secret.
#pragma once

#include "tovrin.h"

#include <cstddef>

namespace tovrin::app
{

// A new VYR_Alloc'd JSON text, or null.
char *host_config_to_json(const TovrinHostConfig *config);
// Fields present in the text replace those of *config; false when the text is not a JSON object.
bool host_config_from_json(const char *text, TovrinHostConfig *config);

} // namespace tovrin::app
