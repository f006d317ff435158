// JSON bodies from a signed-in user, sent to every endpoint that reads one. The first byte picks
// the endpoint; the rest is the body.
#include "service_api_fuzz.h"

#include <cstdint>

namespace
{

const struct {
	const char *method;
	const char *path;
} kEndpoints[] = {
        {"PUT", "/friendships"},      {"DELETE", "/friendships"},     {"POST", "/friend-requests"},
        {"PUT", "/friend-requests"},  {"DELETE", "/friend-requests"}, {"PUT", "/exit-codes"},
        {"POST", "/saml/login/team"}, {"POST", "/auth/sessions"},     {"POST", "/me/send-confirmation-email"},
        {"POST", "/v1/auth"},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 16384) return 0;
	const auto &endpoint = kEndpoints[data[0] % (sizeof(kEndpoints) / sizeof(kEndpoints[0]))];
	service::ApiRequest request;
	request.method = endpoint.method;
	request.path = endpoint.path;
	request.headers.emplace_back("authorization", std::string("Bearer ") + fuzz_api::kSession);
	request.headers.emplace_back("content-type", "application/json");
	request.body.assign(reinterpret_cast<const char *>(data + 1), size - 1);
	request.address = "127.0.0.1";
	service::ApiResponse response;
	service::api_handle(fuzz_api::api(), request, &response);
	fuzz_api::check(request, response);
	// A friendship changed by one input is put back, so that each input meets the same state.
	service::Store *store = service::api_store(fuzz_api::api());
	store->grant_put(1, 2, service::Grant{});
	store->grant_put(2, 1, service::Grant{});
	return 0;
}
