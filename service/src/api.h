// The web API of the service: sign-in and sessions, hosts and friends, images and documents. The
// handlers are plain functions of a parsed request, so the HTTP loop, the tests and the fuzzers
// drive the same code. The signalling endpoint asks the same object who a session belongs to and
// who may offer to whom.
//
// Thread safety: every call may come from any thread; the store serialises its own work and one
// mutex guards the attempt budgets and test switches (never held across a store call that waits).
#pragma once

#include "seed.h"
#include "store.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace service
{

struct ApiRequest {
	std::string method;                                       // "GET", "POST", ...
	std::string path;                                         // decoded, without the query
	std::vector<std::pair<std::string, std::string>> query;   // decoded name, value pairs
	std::vector<std::pair<std::string, std::string>> headers; // lower-case names
	std::string body;
	std::string address; // the peer's address key (per-address budgets)
};

struct ApiResponse {
	int32_t status = 200;
	std::string content_type = "application/json";
	std::vector<std::pair<std::string, std::string>> headers;
	std::string body;
};

struct ApiTuning {
	uint32_t sign_in_per_account = 10; // failed sign-ins per account within the window
	uint32_t sign_in_per_address = 30; // failed sign-ins per address within the window
	uint32_t guesses_per_address = 20; // unknown session ids per address within the window
	int64_t window_ms = 15 * 60 * 1000;
	int32_t sso_lifetime_s = 600; // a single sign-on code not approved by then is dropped
	size_t max_image_side = 1024; // crop/resize answers are at most this wide and high
};

struct ApiOptions {
	bool test_hooks = false; // the /test/ paths exist only when asked for
	std::string public_base; // "https://host:port" for links the API hands out
	std::string builds_root; // the folder of builds and packages; empty: not served
	ApiTuning tuning{};
};

// Who a signalling connection belongs to.
struct Caller {
	UserRecord user;
	std::string peer_id;
};

// The service's answer to an offer from guest to a host peer.
struct OfferDecision {
	const char *refusal = nullptr; // a signalling close reason, or null when allowed
	bool is_owner = false;
	Grant grant;
};

class Api;
void api_destroy(Api *api);
struct ApiDeleter {
	void operator()(Api *api) const { api_destroy(api); }
};
using ApiPtr = std::unique_ptr<Api, ApiDeleter>;

ApiPtr api_create(std::unique_ptr<Store> store, const ApiOptions &options);
// A private in-memory service filled from a seed's users.
ApiPtr api_from_seed(const UserStore &seed, const ApiOptions &options, std::string *error);
// Where links handed out (single sign-on pages) point; known once the port is bound.
void api_set_public_base(Api *api, const std::string &base);
Store *api_store(Api *api);

// Fills the store from a seed: users, their sessions and peers, and who may offer to whom. A
// user without "allowed_peers" lets every signed-in user offer to its hosts.
bool api_apply_seed(Api *api, const UserStore &seed, std::string *error);

void api_handle(Api *api, const ApiRequest &request, ApiResponse *response);

// 200 with the caller, 401 for an unknown session, 429 when the address guessed too often.
int32_t api_authenticate(Api *api, const std::string &session_id, const std::string &address, Caller *out);
// Whether the session still exists (revoked sessions end their signalling connections).
bool api_session_alive(Api *api, const std::string &session_id);
OfferDecision api_decide_offer(Api *api, const Caller &guest, const std::string &host_peer,
                               const std::string &secret);
// A host connection's "conn_update" payload (a JSON object) and its going away.
void api_host_update(Api *api, const Caller &host, const std::string &payload_json);
void api_host_offline(Api *api, const std::string &peer_id);

// Session ids are 64 letters and digits; peer ids 27.
constexpr size_t kSessionLength = 64;
constexpr size_t kPeerIdLength = 27;

// Mints a session for a user (and a peer id for it when none is given); the id is returned once
// and only its digest is kept.
std::string api_new_session(Api *api, uint32_t user_id, std::string peer_id = std::string());

} // namespace service
