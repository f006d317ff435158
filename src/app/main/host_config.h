// The host configuration as the client and the host exchange it in user data (ids 11 and 17's
// argument): the video entries and the session-wide fields, never the secret.
#pragma once

#include "tovrin.h"

#include <cstddef>
#include <cstdint>

namespace tovrin::app
{

// A new VYR_Alloc'd JSON text, or null.
char *host_config_to_json(const TovrinHostConfig *config);
// Fields present in the text replace those of *config; false when the text is not a JSON object.
bool host_config_from_json(const char *text, TovrinHostConfig *config);

// The most outputs a host lists to a guest.
constexpr uint32_t HOST_OUTPUTS_SENT = 10;
// The host's outputs as a guest asks for them (user data id 12): a JSON array of {"name",
// "adapterName", "id"}, at most HOST_OUTPUTS_SENT; a new VYR_Alloc'd text, or null.
char *host_outputs_to_json(const TovrinOutput *outputs, uint32_t count);

} // namespace tovrin::app
