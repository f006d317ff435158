// A request message of the local control endpoint: the parse never overruns, a request the main loop
// must act on always carries text, and the reply of a valid request is one JSON object.
#include "daemon.h"

#include <vyr/json.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	tovrin::app::DaemonRequest r =
	        tovrin::app::daemon_parse_request(reinterpret_cast<const char *>(data), size);
	if (std::strlen(r.text) >= sizeof r.text || std::strlen(r.function) >= sizeof r.function) abort();
	if (r.pending && (!r.valid || !r.app_client)) abort();
	char reply[tovrin::app::kDaemonReplySize];
	bool built = tovrin::app::daemon_build_reply(r, reply, sizeof reply);
	if (built != r.valid) abort();
	if (built) {
		VYR_JSON *json = VYR_JSONParse(reply);
		if (!json) abort();
		VYR_JSONDestroy(&json);
	}
	return 0;
}
