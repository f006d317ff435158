// A small service for the API fuzzers: an in-memory store with three users, a host, a friendship,
// a pending friend request and an avatar, and a session that every input may use.
#pragma once

#include "api.h"
#include "auth.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vyr/crypto.h>
#include <vyr/json.h>
#include <vyr/memory.h>

namespace fuzz_api
{

constexpr const char *kSession = "FuzzSessionFuzzSessionFuzzSessionFuzzSessionFuzzSessionFuzzSess";

inline service::Api *api()
{
	static service::Api *made = [] {
		std::string error;
		service::UserStore seed;
		seed.users.push_back(service::User{"ann", 1, kSession, "ann-host", "", true, false, {}});
		seed.users.push_back(service::User{"bob", 2, "", "bob-host", "", true, true, {"ann-host"}});
		seed.users.push_back(service::User{"cat", 3, "", "cat-host", "", false, false, {}});
		service::ApiOptions options;
		options.test_hooks = true;
		options.tuning.sign_in_per_account = 1000000; // budgets must not hide the handlers
		options.tuning.sign_in_per_address = 1000000;
		options.tuning.guesses_per_address = 1000000;
		service::ApiPtr api = service::api_from_seed(seed, options, &error);
		if (!api) abort();
		service::HostRecord host;
		host.peer_id = "ann-host";
		host.owner = 1;
		host.name = "desk";
		api_store(api.get())->host_put(host);
		api_store(api.get())->friend_request_put(3, 1);
		// An avatar for the image host's paths: 8 × 6, grey.
		uint8_t rgba[8 * 6 * 4];
		memset(rgba, 0x80, sizeof(rgba));
		size_t png_size = 0;
		uint8_t *png = VYR_CompressImage(VYR_IMAGE_PNG, rgba, 8, 6, &png_size);
		if (!png) abort();
		api_store(api.get())->blob_put("avatar", "1",
		                               std::string(reinterpret_cast<char *>(png), png_size));
		VYR_Free(png);
		return api.release(); // lives for the whole run
	}();
	return made;
}

// What every answer must be, whatever came in.
inline void check(const service::ApiRequest &request, const service::ApiResponse &response)
{
	if (response.status < 100 || response.status > 599) abort();
	if (response.status == 204 && !response.body.empty()) abort();
	bool compressed = false;
	for (const auto &h : response.headers)
		compressed |= h.first == "Content-Encoding";
	if (!compressed && request.method != "HEAD" && response.content_type == "application/json") {
		VYR_JSON *parsed = VYR_JSONParse(response.body.c_str());
		if (!parsed) abort();
		VYR_JSONDestroy(&parsed);
	}
}

} // namespace fuzz_api
