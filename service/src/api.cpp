// The web API: routing, sessions, sign-in (password, second factor, single sign-on), the user's
// record, exit codes, hosts, friends, friend requests, user search, images, documents and the
// few web pages that links lead to.
//
// Index: helpers · sessions and budgets · sign-in · hosts · friends · images and documents ·
// test switches · routing · signalling decisions · seed.
#include "api.h"

#include "auth.h"
#include "builds.h"
#include "image_host.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <vyr/json.h>
#include <vyr/lock.h>
#include <vyr/memory.h>
#include <vyr/thread.h>
#include <zlib.h>

namespace service
{

// Request-wide state of the web API. The store is called without the mutex, while the mutex guards
// the three attempt budgets, the forced-answer counters and options.public_base, which
// api_set_public_base may change while requests run.
class Api
{
      public:
	// The three budgets share tuning.window_ms but take separate limits; the mutex is created here
	// and destroyed in the destructor.
	Api(std::unique_ptr<Store> store, const ApiOptions &options)
	    : store(std::move(store)), options(options), tuning(options.tuning),
	      sign_in_account(tuning.sign_in_per_account, tuning.window_ms),
	      sign_in_address(tuning.sign_in_per_address, tuning.window_ms),
	      guesses(tuning.guesses_per_address, tuning.window_ms), mutex(VYR_MutexCreate())
	{
	}
	~Api() { VYR_MutexDestroy(&mutex); }

	std::unique_ptr<Store> store;
	ApiOptions options; // public_base under mutex
	ApiTuning tuning;
	// Under mutex:
	AttemptBudget sign_in_account;
	// Keyed "address:<client address>"; it counts failed sign-ins from one address across all
	// accounts.
	AttemptBudget sign_in_address;
	// Also keyed "address:<client address>"; shared by bearer-session checks and single sign-on
	// code redemption, so wrong guesses at either count together.
	AttemptBudget guesses;
	// Set by the /test/force switch; forced() answers forced_status while forced_count is above
	// zero.
	int32_t forced_status = 0;
	int32_t forced_count = 0;
	VYR_Mutex *mutex;
};

namespace
{

// Upper bound on hosts returned by one /v2/hosts listing.
constexpr size_t kMaxListed = 128;
// Upper bound on users returned by one search, after the caller is left out.
constexpr size_t kMaxSearch = 64;
// Byte limit for free texts such as e-mails, team names and host names or descriptions.
constexpr size_t kMaxText = 255;
constexpr size_t kGzipAbove = 256; // smaller answers are not worth compressing

int64_t now_ms()
{
	return static_cast<int64_t>(VYR_Timestamp() / 1000);
}

// ---- helpers ---------------------------------------------------------------------------------

// Owns one JSON value.
class Json
{
      public:
	explicit Json(VYR_JSON *value = nullptr) : value_(value) {}
	~Json() { VYR_JSONDestroy(&value_); }
	Json(const Json &) = delete;
	Json &operator=(const Json &) = delete;
	VYR_JSON *get() const { return value_; }
	// Hands the value over to the caller, after which the destructor destroys nothing.
	VYR_JSON *release()
	{
		VYR_JSON *value = value_;
		value_ = nullptr;
		return value;
	}

      private:
	VYR_JSON *value_;
};

// A null result from the serializer becomes the text "null"; the serializer's buffer is freed
// either way.
std::string serialize(const VYR_JSON *value)
{
	char *text = VYR_JSONSerialize(value);
	std::string out(text ? text : "null");
	VYR_Free(text);
	return out;
}

// Takes ownership of value: it is serialised into the body and then destroyed, so callers must not
// use it afterwards.
void set_json(ApiResponse *r, int32_t status, VYR_JSON *value)
{
	Json owned(value);
	r->status = status;
	r->content_type = "application/json";
	r->body = serialize(value);
}

void set_error(ApiResponse *r, int32_t status, const char *message)
{
	VYR_JSON *body = VYR_JSONCreateObject();
	VYR_JSONObjSetItem(body, "error", VYR_JSONCreateString(message));
	set_json(r, status, body);
}

void set_empty(ApiResponse *r, int32_t status)
{
	r->status = status;
	r->content_type.clear();
	r->body.clear();
}

// data: value
void set_data(ApiResponse *r, int32_t status, VYR_JSON *data)
{
	VYR_JSON *body = VYR_JSONCreateObject();
	VYR_JSONObjSetItem(body, "data", data);
	set_json(r, status, body);
}

// True only for an object with at least one key, so an empty object such as "permissions": {}
// counts as missing.
bool is_object(const VYR_JSON *value)
{
	return value && VYR_JSONObjGetKey(value, 0) != nullptr;
}

// A JSON object body; an empty object parses too ("{}" has no first key, so check the text).
VYR_JSON *parse_object(const std::string &body)
{
	// The parser reads a C string, which would stop at an embedded NUL, so such a body is refused
	// outright. Checking the first non-blank character keeps only objects: "  {}" passes, while
	// "[1]" and "\"x\"" are refused.
	if (body.find('\0') != std::string::npos) return nullptr;
	VYR_JSON *value = VYR_JSONParse(body.c_str());
	size_t first = body.find_first_not_of(" \t\r\n");
	if (!value || first == std::string::npos || body[first] != '{') {
		VYR_JSONDestroy(&value);
		return nullptr;
	}
	return value;
}

// The buffer holds max + 1 characters plus its NUL, so a string that fills it measures max + 1 and
// is refused instead of silently fitting. strlen also cuts a string at an escaped NUL inside it.
bool get_text(const VYR_JSON *object, const char *key, size_t max, std::string *out)
{
	std::string buffer(max + 2, '\0');
	if (!VYR_JSONGetString(VYR_JSONObjGetItem(object, key), buffer.data(), buffer.size())) return false;
	buffer.resize(strlen(buffer.c_str()));
	if (buffer.size() > max) return false;
	*out = buffer;
	return true;
}

bool get_bool(const VYR_JSON *object, const char *key, bool *out)
{
	uint8_t value = 0;
	if (!VYR_JSONGetBool(VYR_JSONObjGetItem(object, key), &value)) return false;
	*out = value != 0;
	return true;
}

// Only a positive integer is an id; 0 and negative values are refused.
bool get_user_id(const VYR_JSON *object, uint32_t *out)
{
	int32_t value = 0;
	if (!VYR_JSONGetInt(VYR_JSONObjGetItem(object, "user_id"), &value) || value <= 0) return false;
	*out = static_cast<uint32_t>(value);
	return true;
}

// Names are compared exactly, so the lower-case names that callers pass find only headers stored
// in lower case; the first match wins and a missing header gives "".
std::string header(const ApiRequest &request, const char *name)
{
	for (const auto &h : request.headers)
		if (h.first == name) return h.second;
	return std::string();
}

// The first parameter of that name wins; a present but empty value still returns true.
bool query(const ApiRequest &request, const char *name, std::string *out)
{
	for (const auto &q : request.query)
		if (q.first == name) {
			*out = q.second;
			return true;
		}
	return false;
}

// Accepts 1 to max of the HTTP token characters (letters, digits and the symbols listed). The
// explicit NUL test is needed because strchr finds the string's own terminator, which would
// otherwise let a NUL byte pass.
bool token_text(const std::string &text, size_t max)
{
	if (text.empty() || text.size() > max) return false;
	for (char c : text)
		if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
		      strchr("!#$%&'*+-.^_`|~", c)) ||
		    c == '\0')
			return false;
	return true;
}

VYR_JSON *permissions_json(const Grant &g)
{
	VYR_JSON *p = VYR_JSONCreateObject();
	VYR_JSONObjSetItem(p, "gamepad", VYR_JSONCreateBool(g.gamepad));
	VYR_JSONObjSetItem(p, "keyboard", VYR_JSONCreateBool(g.keyboard));
	VYR_JSONObjSetItem(p, "mouse", VYR_JSONCreateBool(g.mouse));
	VYR_JSONObjSetItem(p, "skip_approval", VYR_JSONCreateBool(g.skip_approval));
	return p;
}

VYR_JSON *user_brief(const UserRecord &u)
{
	VYR_JSON *o = VYR_JSONCreateObject();
	VYR_JSONObjSetItem(o, "id", VYR_JSONCreateInt(static_cast<int32_t>(u.id)));
	VYR_JSONObjSetItem(o, "name", VYR_JSONCreateString(u.name.c_str()));
	VYR_JSONObjSetItem(o, "team_id", VYR_JSONCreateString(u.team_id.c_str()));
	return o;
}

// A peer id is 1 to 31 letters, digits, '-' or '_'; for example "alice-pc" passes and "alice pc"
// does not.
bool peer_text(const std::string &text)
{
	if (text.empty() || text.size() > 31) return false;
	for (char c : text)
		if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
		      c == '-' || c == '_'))
			return false;
	return true;
}

// ---- sessions and budgets --------------------------------------------------------------------

struct Authed {
	SessionRecord session;
	UserRecord user;
	std::string digest;
};

// 200 when the bearer session is known; 401 or 429 (with the answer filled) otherwise.
int32_t require_session(Api *api, const ApiRequest &request, Authed *out, ApiResponse *r)
{
	std::string value = header(request, "authorization");
	std::string session;
	if (value.compare(0, 7, "Bearer ") == 0) session = value.substr(7);
	while (!session.empty() && session.front() == ' ')
		session.erase(0, 1);
	Caller caller;
	int32_t status = api_authenticate(api, session, request.address, &caller);
	if (status == 429) {
		set_error(r, 429, "Too many attempts. Please wait a while and try again.");
		return 429;
	}
	if (status != 200) {
		set_error(r, 401, "Your session is not valid. Please sign in again.");
		return 401;
	}
	// api_authenticate returns only the user and peer id, so the full session record is read again
	// by its digest.
	out->digest = secret_digest(session);
	api->store->session_get(out->digest, &out->session);
	out->user = caller.user;
	return 200;
}

// ---- sign-in ---------------------------------------------------------------------------------

std::string usable_peer(Api *api, uint32_t user_id, const std::string &wanted)
{
	HostRecord host;
	if (peer_text(wanted) && (!api->store->host_get(wanted, &host) || host.owner == user_id))
		return wanted;
	return random_token(kPeerIdLength);
}

// Password sign-in. auth_type is optional but must be "credentials" when present. host_peer_id and
// tfa are optional; too long a value is ignored and reads as absent. Both budgets are checked
// before any hashing; wrong passwords and wrong codes count against both, and success clears the
// account budget. On success the caller gets 201 with a new session and peer id.
void sign_in(Api *api, const ApiRequest &request, ApiResponse *r)
{
	Json body(parse_object(request.body));
	std::string email, password, auth_type, peer, tfa;
	if (!body.get() || !get_text(body.get(), "email", kMaxText, &email) ||
	    !get_text(body.get(), "password", 1024, &password)) {
		set_error(r, 400, "An e-mail and a password are required.");
		return;
	}
	if (get_text(body.get(), "auth_type", 32, &auth_type) && auth_type != "credentials") {
		set_error(r, 400, "Unknown sign-in type.");
		return;
	}
	get_text(body.get(), "host_peer_id", 31, &peer);
	get_text(body.get(), "tfa", 64, &tfa);
	UserRecord user;
	bool known = api->store->user_by_login(email, &user);
	// One budget per account however its e-mail is spelt; unknown ones by their lower-case text.
	std::string account = "login:";
	for (char c : email)
		account += static_cast<char>(tolower(static_cast<unsigned char>(c)));
	if (known) account = "user:" + std::to_string(user.id);
	const std::string address = "address:" + request.address;
	{
		vyr::LockGuard hold(api->mutex);
		int64_t now = now_ms();
		if (api->sign_in_account.exhausted(account, now) ||
		    api->sign_in_address.exhausted(address, now)) {
			set_error(r, 429, "Too many sign-in attempts. Please wait a while and try again.");
			return;
		}
	}
	// Unknown accounts cost as much as known ones, so that timing does not tell them apart.
	static const std::string kDecoy = password_hash("decoy");
	// The "&& known" keeps an unknown e-mail from ever succeeding, even when its password happens
	// to match the decoy hash.
	bool password_ok = password_verify(known ? user.password_hash : kDecoy, password) && known;
	// Every failure is charged to both the account and the address budget and answered with 403,
	// adding tfa_required when the password was already right.
	auto fail = [&](const char *message, bool tfa_required) {
		{
			vyr::LockGuard hold(api->mutex);
			api->sign_in_account.fail(account, now_ms());
			api->sign_in_address.fail(address, now_ms());
		}
		VYR_JSON *answer = VYR_JSONCreateObject();
		VYR_JSONObjSetItem(answer, "error", VYR_JSONCreateString(message));
		if (tfa_required) VYR_JSONObjSetItem(answer, "tfa_required", VYR_JSONCreateBool(1));
		set_json(r, 403, answer);
	};
	if (!password_ok) {
		fail("The e-mail or password is not right.", false);
		return;
	}
	if (!user.totp_secret.empty()) {
		if (tfa.empty()) {
			// Not a failed guess: the password was right and the code is still to come.
			VYR_JSON *answer = VYR_JSONCreateObject();
			VYR_JSONObjSetItem(answer, "error",
			                   VYR_JSONCreateString("Please enter your two-factor code."));
			VYR_JSONObjSetItem(answer, "tfa_required", VYR_JSONCreateBool(1));
			set_json(r, 403, answer);
			return;
		}
		// The code is tried as a time-based code for the current time first. Only then is it tried
		// as a backup code, which backup_code_take consumes, so a valid time-based code never uses
		// up a backup code.
		bool code_ok = totp_verify(user.totp_secret, tfa, static_cast<int64_t>(time(nullptr))) ||
		               api->store->backup_code_take(user.id, secret_digest(tfa));
		if (!code_ok) {
			fail("The two-factor code is not right.", true);
			return;
		}
	}
	{
		vyr::LockGuard hold(api->mutex);
		// Only the account budget is cleared; failures already charged to the address stay until
		// its window passes.
		api->sign_in_account.clear(account);
	}
	std::string peer_id = usable_peer(api, user.id, peer);
	std::string session = api_new_session(api, user.id, peer_id);
	if (session.empty()) {
		set_error(r, 500, "The session could not be stored.");
		return;
	}
	VYR_JSON *answer = VYR_JSONCreateObject();
	VYR_JSONObjSetItem(answer, "session_id", VYR_JSONCreateString(session.c_str()));
	VYR_JSONObjSetItem(answer, "host_peer_id", VYR_JSONCreateString(peer_id.c_str()));
	set_json(r, 201, answer);
}

// Starts single sign-on for the team named in the path. A pending record with user 0 is stored
// under the digest of a random 64-character code. The code itself goes back twice: in the URL
// shown to the user and as auth_code_hash for polling /auth/sessions. "team_id_set" must be a JSON
// boolean.
void sso_start(Api *api, const ApiRequest &request, const std::string &team_text, ApiResponse *r)
{
	Json body(parse_object(request.body));
	bool team_set = false;
	if (!body.get() || !get_bool(body.get(), "team_id_set", &team_set)) {
		set_error(r, 400, "\"team_id_set\" is required.");
		return;
	}
	std::string team;
	if (team_text.empty() || team_text.size() > kMaxText || !api->store->team_find(team_text, &team)) {
		set_error(r, 404, "No team of that name uses single sign-on here.");
		return;
	}
	std::string code = random_token(64);
	if (!api->store->sso_put(secret_digest(code), SsoRecord{team, 0, 0})) {
		set_error(r, 500, "The sign-on could not be stored.");
		return;
	}
	VYR_JSON *answer = VYR_JSONCreateObject();
	std::string url;
	{
		// public_base can change through api_set_public_base while requests run, so it is read
		// under the mutex.
		vyr::LockGuard hold(api->mutex);
		url = api->options.public_base + "/sso/" + code;
	}
	VYR_JSONObjSetItem(answer, "sso_url", VYR_JSONCreateString(url.c_str()));
	VYR_JSONObjSetItem(answer, "auth_code_hash", VYR_JSONCreateString(code.c_str()));
	set_json(r, 201, answer);
}

// Redeems a single sign-on code. An unknown or expired code counts as a failed guess for the
// address and answers 404. A code not yet approved answers 202 "pending", so the client can poll.
// An approved code is removed before the session is made, so it works once. With sso_lifetime_s
// 300 and created 1000, a request at 1301 is expired.
void sso_finish(Api *api, const ApiRequest &request, ApiResponse *r)
{
	Json body(parse_object(request.body));
	std::string grant, code, peer;
	if (!body.get() || !get_text(body.get(), "grant_type", 32, &grant) || grant != "auth_code" ||
	    !get_text(body.get(), "auth_code_hash", 127, &code)) {
		set_error(r, 400, "\"grant_type\" \"auth_code\" and \"auth_code_hash\" are required.");
		return;
	}
	get_text(body.get(), "host_peer_id", 31, &peer);
	const std::string digest = secret_digest(code);
	SsoRecord record;
	{
		vyr::LockGuard hold(api->mutex);
		if (api->guesses.exhausted("address:" + request.address, now_ms())) {
			set_error(r, 429, "Too many attempts. Please wait a while and try again.");
			return;
		}
	}
	if (!api->store->sso_get(digest, &record) ||
	    static_cast<int64_t>(time(nullptr)) - record.created > api->tuning.sso_lifetime_s) {
		if (record.created) api->store->sso_remove(digest);
		vyr::LockGuard hold(api->mutex);
		api->guesses.fail("address:" + request.address, now_ms());
		set_error(r, 404, "This sign-on is unknown or has expired.");
		return;
	}
	if (record.user_id == 0) {
		VYR_JSON *answer = VYR_JSONCreateObject();
		VYR_JSONObjSetItem(answer, "status", VYR_JSONCreateString("pending"));
		set_json(r, 202, answer);
		return;
	}
	api->store->sso_remove(digest);
	std::string peer_id = usable_peer(api, record.user_id, peer);
	std::string session = api_new_session(api, record.user_id, peer_id);
	VYR_JSON *data = VYR_JSONCreateObject();
	// This answer nests the session under "data" and calls it "id", unlike password sign-in's
	// top-level "session_id".
	VYR_JSONObjSetItem(data, "id", VYR_JSONCreateString(session.c_str()));
	VYR_JSONObjSetItem(data, "host_peer_id", VYR_JSONCreateString(peer_id.c_str()));
	set_data(r, 201, data);
}

void me(const Authed &who, ApiResponse *r)
{
	const UserRecord &u = who.user;
	VYR_JSON *data = VYR_JSONCreateObject();
	VYR_JSONObjSetItem(data, "id", VYR_JSONCreateInt(static_cast<int32_t>(u.id)));
	VYR_JSONObjSetItem(data, "name", VYR_JSONCreateString(u.name.c_str()));
	VYR_JSONObjSetItem(data, "email", VYR_JSONCreateString(u.email.c_str()));
	VYR_JSONObjSetItem(data, "staff", VYR_JSONCreateBool(u.staff));
	VYR_JSONObjSetItem(data, "team_id", VYR_JSONCreateString(u.team_id.c_str()));
	VYR_JSONObjSetItem(data, "confirmed", VYR_JSONCreateBool(u.confirmed));
	// An app_config that is empty or not valid JSON is sent as {}.
	VYR_JSON *config = VYR_JSONParse(u.app_config.c_str());
	VYR_JSONObjSetItem(data, "app_config", config ? config : VYR_JSONCreateObject());
	VYR_JSONObjSetItem(data, "host_peer_id", VYR_JSONCreateString(who.session.peer_id.c_str()));
	set_data(r, 200, data);
}

// Stores a crash or exit report under user 0 unless a valid bearer session comes with it. The
// discarded response swallows any 401 or 429, but a bad session still counts as a failed guess for
// the address.
void exit_code(Api *api, const ApiRequest &request, ApiResponse *r)
{
	Json body(parse_object(request.body));
	std::string attempt, platform, state;
	int32_t code = 0;
	if (!body.get() || !get_text(body.get(), "attempt_id", 55, &attempt) ||
	    !VYR_JSONGetInt(VYR_JSONObjGetItem(body.get(), "exit_code"), &code) ||
	    !get_text(body.get(), "platform", 32, &platform) ||
	    !get_text(body.get(), "state_str", 32, &state)) {
		set_error(r, 400,
		          "\"attempt_id\", \"exit_code\", \"platform\" and \"state_str\" are required.");
		return;
	}
	// The report needs no session, but one that comes with it names its user.
	Authed who;
	ApiResponse ignored;
	uint32_t user_id = 0;
	if (!header(request, "authorization").empty() && require_session(api, request, &who, &ignored) == 200)
		user_id = who.user.id;
	if (!api->store->exit_code_add(user_id, attempt, code, platform, state)) {
		set_error(r, 500, "The report could not be stored.");
		return;
	}
	set_json(r, 200, VYR_JSONCreateObject());
}

// ---- hosts -----------------------------------------------------------------------------------

bool may_reach(Api *api, const UserRecord &guest, const UserRecord &owner, const HostRecord &host,
               Grant *grant)
{
	*grant = Grant{};
	if (guest.id == owner.id) return true;
	Grant stored;
	if (api->store->grant_get(owner.id, guest.id, &stored) && stored.access) {
		*grant = stored;
		return true;
	}
	return owner.open_hosts || host.is_public ||
	       (!owner.team_id.empty() && owner.team_id == guest.team_id);
}

// Both query parameters are required: "mode" is desktop or game, and "public" true lists the
// public directory instead of the caller's reachable hosts. The store does the filtering, and
// "self" marks the caller's own hosts.
void hosts(Api *api, const Authed &who, const ApiRequest &request, ApiResponse *r)
{
	std::string mode, is_public;
	if (!query(request, "mode", &mode) || (mode != "desktop" && mode != "game") ||
	    !query(request, "public", &is_public) || (is_public != "true" && is_public != "false")) {
		set_error(r, 400, "\"mode\" (desktop or game) and \"public\" (true or false) are required.");
		return;
	}
	const bool directory = is_public == "true";
	VYR_JSON *list = VYR_JSONCreateArray();
	for (const auto &entry : api->store->host_list_for(who.user, mode, directory, kMaxListed)) {
		const HostRecord &host = entry.first;
		const UserRecord &owner = entry.second;
		VYR_JSON *h = VYR_JSONCreateObject();
		VYR_JSONObjSetItem(h, "peer_id", VYR_JSONCreateString(host.peer_id.c_str()));
		VYR_JSONObjSetItem(h, "build", VYR_JSONCreateString(host.build.c_str()));
		VYR_JSONObjSetItem(h, "game_id", VYR_JSONCreateString(host.game_id.c_str()));
		VYR_JSONObjSetItem(h, "players", VYR_JSONCreateInt(host.players));
		VYR_JSONObjSetItem(h, "max_players", VYR_JSONCreateInt(host.max_players));
		VYR_JSONObjSetItem(h, "name", VYR_JSONCreateString(host.name.c_str()));
		VYR_JSONObjSetItem(h, "self", VYR_JSONCreateBool(host.owner == who.user.id));
		VYR_JSONObjSetItem(h, "user", user_brief(owner));
		VYR_JSONObjSetItem(h, "mode", VYR_JSONCreateString(host.mode.c_str()));
		VYR_JSONObjSetItem(h, "public", VYR_JSONCreateBool(host.is_public));
		VYR_JSONObjSetItem(h, "online", VYR_JSONCreateBool(host.online));
		VYR_JSONArrayAppendItem(list, h);
	}
	set_data(r, 200, list);
}

// ---- friends ---------------------------------------------------------------------------------

bool are_friends(Api *api, uint32_t a, uint32_t b)
{
	Grant ignored;
	return api->store->grant_get(a, b, &ignored) && api->store->grant_get(b, a, &ignored);
}

// GET lists the caller's friends with the permissions the caller grants each. PUT and DELETE need
// "user_id" and an existing friendship. DELETE ends it, and PUT edits only the caller's grant to
// the other user, starting from the stored grant so fields not named keep their values.
void friendships(Api *api, const Authed &who, const ApiRequest &request, ApiResponse *r)
{
	if (request.method == "GET") {
		VYR_JSON *list = VYR_JSONCreateArray();
		for (const FriendRecord &f : api->store->friends_of(who.user.id)) {
			VYR_JSON *o = VYR_JSONCreateObject();
			VYR_JSONObjSetItem(o, "user_id", VYR_JSONCreateInt(static_cast<int32_t>(f.user_id)));
			VYR_JSONObjSetItem(o, "user_name", VYR_JSONCreateString(f.name.c_str()));
			VYR_JSONObjSetItem(o, "permissions", permissions_json(f.granted));
			VYR_JSONArrayAppendItem(list, o);
		}
		set_data(r, 200, list);
		return;
	}
	Json body(parse_object(request.body));
	uint32_t other = 0;
	if (!body.get() || !get_user_id(body.get(), &other)) {
		set_error(r, 400, "\"user_id\" is required.");
		return;
	}
	if (!are_friends(api, who.user.id, other)) {
		set_error(r, 404, "You are not friends with that user.");
		return;
	}
	if (request.method == "DELETE") {
		api->store->friendship_remove(who.user.id, other);
		set_empty(r, 204);
		return;
	}
	const VYR_JSON *p = VYR_JSONObjGetItem(body.get(), "permissions");
	Grant grant;
	api->store->grant_get(who.user.id, other, &grant);
	if (!is_object(p)) {
		set_error(r, 400, "\"permissions\" is required.");
		return;
	}
	// A missing permission keeps its value; a mistyped one is refused.
	const struct {
		const char *key;
		bool *field;
	} fields[] = {{"gamepad", &grant.gamepad},
	              {"keyboard", &grant.keyboard},
	              {"mouse", &grant.mouse},
	              {"skip_approval", &grant.skip_approval}};
	for (const auto &f : fields) {
		const VYR_JSON *item = VYR_JSONObjGetItem(p, f.key);
		if (item && !get_bool(p, f.key, f.field)) {
			set_error(r, 400, "Permissions are booleans.");
			return;
		}
	}
	if (!api->store->grant_put(who.user.id, other, grant)) {
		set_error(r, 500, "The permissions could not be stored.");
		return;
	}
	VYR_JSON *data = VYR_JSONCreateObject();
	VYR_JSONObjSetItem(data, "user_id", VYR_JSONCreateInt(static_cast<int32_t>(other)));
	VYR_JSONObjSetItem(data, "permissions", permissions_json(grant));
	set_data(r, 200, data);
}

// Unlike admin_friend_add, this writes default grants in both directions, even over existing ones,
// and ignores the store's results.
void befriend(Api *api, uint32_t a, uint32_t b)
{
	api->store->friend_request_remove(a, b);
	api->store->friend_request_remove(b, a);
	api->store->grant_put(a, b, Grant{});
	api->store->grant_put(b, a, Grant{});
}

// GET lists incoming or outgoing requests. POST, PUT and DELETE need an existing "user_id". POST
// first refuses the caller and existing friends, then turns a request already sent the other way
// into a friendship, and otherwise stores the request. PUT accepts their request, and DELETE
// removes a request in either direction.
void friend_requests(Api *api, const Authed &who, const ApiRequest &request, ApiResponse *r)
{
	const uint32_t me = who.user.id;
	if (request.method == "GET") {
		std::string direction;
		if (!query(request, "direction", &direction) ||
		    (direction != "incoming" && direction != "outgoing")) {
			set_error(r, 400, "\"direction\" is incoming or outgoing.");
			return;
		}
		VYR_JSON *list = VYR_JSONCreateArray();
		for (const UserRecord &u : api->store->friend_requests(me, direction == "incoming")) {
			VYR_JSON *o = VYR_JSONCreateObject();
			VYR_JSONObjSetItem(o, "user", user_brief(u));
			VYR_JSONArrayAppendItem(list, o);
		}
		set_data(r, 200, list);
		return;
	}
	Json body(parse_object(request.body));
	uint32_t other = 0;
	if (!body.get() || !get_user_id(body.get(), &other)) {
		set_error(r, 400, "\"user_id\" is required.");
		return;
	}
	UserRecord them;
	if (!api->store->user_get(other, &them)) {
		set_error(r, 404, "No such user.");
		return;
	}
	if (request.method == "POST") {
		if (other == me) {
			set_error(r, 400, "You cannot befriend yourself.");
		} else if (are_friends(api, me, other)) {
			set_error(r, 409, "You are friends already.");
		} else if (api->store->friend_request_exists(other, me)) {
			befriend(api, me, other); // they asked first: asking back is saying yes
			set_json(r, 201, VYR_JSONCreateObject());
		} else if (!api->store->friend_request_put(me, other)) {
			set_error(r, 500, "The request could not be stored.");
		} else {
			set_json(r, 201, VYR_JSONCreateObject());
		}
		return;
	}
	if (request.method == "PUT") {
		if (!api->store->friend_request_exists(other, me)) {
			set_error(r, 404, "That user has not asked to be your friend.");
			return;
		}
		befriend(api, me, other);
		set_empty(r, 204);
		return;
	}
	// DELETE: decline theirs or withdraw ours.
	bool removed = api->store->friend_request_remove(other, me);
	// The removal call sits left of "||" so it runs even when the first removal succeeded; both
	// directions are always cleared.
	removed = api->store->friend_request_remove(me, other) || removed;
	if (!removed) {
		set_error(r, 404, "There is no request between you and that user.");
		return;
	}
	set_empty(r, 204);
}

// Asks the store for 65 users, so that after the caller is dropped up to 64 can still be listed.
// The search text must be 1 to 1023 bytes. Each result costs two grant lookups and one request
// lookup.
void user_search(Api *api, const Authed &who, const ApiRequest &request, ApiResponse *r)
{
	std::string text;
	if (!query(request, "search", &text) || text.empty() || text.size() > 1023) {
		set_error(r, 400, "\"search\" is required.");
		return;
	}
	VYR_JSON *list = VYR_JSONCreateArray();
	for (const UserRecord &u : api->store->user_search(text, kMaxSearch + 1)) {
		if (u.id == who.user.id) continue;
		if (VYR_JSONLength(list) >= static_cast<int32_t>(kMaxSearch)) break;
		VYR_JSON *o = VYR_JSONCreateObject();
		VYR_JSONObjSetItem(o, "name", VYR_JSONCreateString(u.name.c_str()));
		VYR_JSONObjSetItem(o, "id", VYR_JSONCreateInt(static_cast<int32_t>(u.id)));
		VYR_JSONObjSetItem(o, "is_friend", VYR_JSONCreateBool(are_friends(api, who.user.id, u.id)));
		VYR_JSONObjSetItem(o, "is_friend_requested",
		                   VYR_JSONCreateBool(api->store->friend_request_exists(who.user.id, u.id)));
		VYR_JSONArrayAppendItem(list, o);
	}
	set_data(r, 200, list);
}

// ---- images and documents --------------------------------------------------------------------

// "/cdn-cgi/image/<options>/<kind>/<...>"
void image(Api *api, const std::string &rest, ApiResponse *r)
{
	// The path is "<options>/<source>". Options before the first '/' are parsed against
	// max_image_side, and a missing '/' is a 400.
	size_t slash = rest.find('/');
	ImageOptions options;
	if (slash == std::string::npos ||
	    !image_options_parse(rest.substr(0, slash), api->tuning.max_image_side, &options)) {
		set_error(r, 400, "Unknown image options.");
		return;
	}
	std::string source = rest.substr(slash + 1), kind, key;
	unsigned id = 0;
	char tail[16] = {};
	// The rebuilt-path comparison demands the canonical form: "avatars/07/avatar" and
	// "avatars/7/avatarx" both fail, and only "avatars/7/avatar" gives key "7".
	if (sscanf(source.c_str(), "avatars/%u/%15s", &id, tail) == 2 && strcmp(tail, "avatar") == 0 &&
	    source == "avatars/" + std::to_string(id) + "/avatar") {
		kind = "avatar";
		key = std::to_string(id);
	} else if (source.compare(0, 15, "games_portrait/") == 0 && source.size() > 19 &&
	           source.compare(source.size() - 4, 4, ".jpg") == 0) {
		kind = "portrait";
		key = source.substr(15, source.size() - 19);
	} else if (source.compare(0, 6, "image/") == 0 && source.size() > 6) {
		kind = "image";
		key = source.substr(6);
	}
	std::string stored, jpeg;
	// A key containing '/' is refused for every kind, so a key is always one path segment.
	if (kind.empty() || key.find('/') != std::string::npos || !api->store->blob_get(kind, key, &stored)) {
		set_error(r, 404, "No such image.");
		return;
	}
	// Whatever the stored format, the answer is a JPEG rendered with the parsed options, and it
	// may be cached for an hour.
	if (!image_render(stored, options, &jpeg)) {
		set_error(r, 500, "The stored image cannot be read.");
		return;
	}
	r->status = 200;
	r->content_type = "image/jpeg";
	r->body = std::move(jpeg);
	r->headers.emplace_back("Cache-Control", "public, max-age=3600");
}

// Serves a stored document, or the fallback text when none has been stored.
void document(Api *api, const char *name, const char *fallback, ApiResponse *r)
{
	std::string text;
	if (!api->store->blob_get("document", name, &text)) text = fallback;
	r->status = 200;
	r->content_type = "application/json";
	r->body = text;
}

// The pages that the program opens in a browser; this service has only a line to say for each.
const struct {
	const char *prefix;
	const char *title;
	const char *text;
} kPages[] = {
        {"/sso/", "Single sign-on",
         "Your team's administrator approves this sign-on; the program signs you in once they have."},
        {"/g/", "Shared computer", "Open this link in the program, or paste it into its join box."},
        {"/forgot", "Forgot your password?", "Ask the administrator of this service to set a new one."},
        {"/signup", "Sign up", "Ask the administrator of this service for an account."},
        {"/terms", "Terms", "This service is run by its administrator for the people they invite."},
        {"/privacy-policy", "Privacy",
         "This service keeps your account, your friends and your computers' names, and nothing else."},
        {"/settings/account", "Account", "Ask the administrator of this service to change your account."},
        {"/config", "Configuration", "config.txt holds one setting per line, written as key = value."},
        {"/robot", "Are you a robot?",
         "Too many attempts came from your address. Wait a quarter of an hour, then try again."},
};

// Pages match by prefix, and the first match wins, so "/signup/anything" also gets the sign-up
// page. The texts are constants put into the HTML as they are.
bool page(const std::string &path, ApiResponse *r)
{
	for (const auto &p : kPages) {
		if (path.compare(0, strlen(p.prefix), p.prefix) != 0) continue;
		r->status = 200;
		r->content_type = "text/html; charset=utf-8";
		r->body = std::string("<!doctype html><html><head><meta charset=\"utf-8\"><title>") +
		          p.title + "</title></head><body><h1>" + p.title + "</h1><p>" + p.text +
		          "</p></body></html>\n";
		return true;
	}
	return false;
}

// ---- test switches ---------------------------------------------------------------------------

void test_hook(Api *api, const ApiRequest &request, const std::string &what, ApiResponse *r)
{
	Json body(parse_object(request.body));
	if (request.method != "POST" || !body.get()) {
		set_error(r, 400, "A POST with a JSON object is expected.");
		return;
	}
	if (what == "force") {
		int32_t status = 0, count = 1;
		// A missing count stays 1; a count of 0 or less turns forcing off.
		VYR_JSONGetInt(VYR_JSONObjGetItem(body.get(), "count"), &count);
		if (!VYR_JSONGetInt(VYR_JSONObjGetItem(body.get(), "status"), &status) || status < 100 ||
		    status > 599) {
			set_error(r, 400, "\"status\" is required.");
			return;
		}
		vyr::LockGuard hold(api->mutex);
		api->forced_status = status;
		api->forced_count = count;
	} else if (what == "downtime") {
		bool display = false;
		if (!get_bool(body.get(), "display", &display)) {
			set_error(r, 400, "\"display\" is required.");
			return;
		}
		api->store->blob_put("document", "downtime", request.body);
	} else if (what == "errors") {
		api->store->blob_put("document", "errors", request.body);
	} else if (what == "sso/approve") {
		std::string team, code;
		uint32_t user = 0;
		if (!get_user_id(body.get(), &user)) {
			set_error(r, 400, "\"user_id\" is required.");
			return;
		}
		std::vector<std::string> digests;
		if (get_text(body.get(), "auth_code_hash", 127, &code))
			digests.push_back(secret_digest(code));
		else if (get_text(body.get(), "team", kMaxText, &team) && api->store->team_find(team, &team))
			digests = api->store->sso_pending(team);
		bool approved = false;
		for (const std::string &digest : digests)
			approved = api->store->sso_approve(digest, user) || approved;
		if (!approved) {
			set_error(r, 404, "No pending sign-on.");
			return;
		}
	} else if (what == "sessions/revoke") {
		std::string session;
		uint32_t user = 0;
		bool done =
		        get_text(body.get(), "session_id", 64, &session)
		                ? api->store->session_remove(secret_digest(session))
		                : get_user_id(body.get(), &user) && api->store->session_remove_user(user) > 0;
		if (!done) {
			set_error(r, 404, "No such session.");
			return;
		}
	} else {
		set_error(r, 404, "No such test switch.");
		return;
	}
	set_empty(r, 204);
}

// Forcing is checked after the /test/ switches, so a test can still reset it while answers are
// forced. It covers every other path, including sign-in, images and pages. Each forced answer uses
// up one of the count under the mutex.
bool forced(Api *api, ApiResponse *r)
{
	int32_t status = 0;
	{
		vyr::LockGuard hold(api->mutex);
		if (api->forced_count <= 0) return false;
		api->forced_count--;
		status = api->forced_status;
	}
	set_error(r, status, "This answer was forced by a test.");
	return true;
}

// ---- routing ---------------------------------------------------------------------------------

void gzip_if_asked(const ApiRequest &request, ApiResponse *r)
{
	// Bodies under 256 bytes are left alone, as are requests whose accept-encoding does not
	// mention gzip.
	if (r->body.size() < kGzipAbove ||
	    header(request, "accept-encoding").find("gzip") == std::string::npos)
		return;
	for (const auto &h : r->headers)
		if (strcasecmp(h.first.c_str(), "content-encoding") == 0) return; // a build is gzip already
	z_stream z{};
	// Window bits 15 + 16 make zlib write a gzip wrapper instead of a zlib one.
	if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
		return;
	// The output is sized by deflateBound, so a single deflate call with Z_FINISH can finish the
	// stream. On any other result the body stays uncompressed and no headers are added.
	std::string out(deflateBound(&z, static_cast<uLong>(r->body.size())), '\0');
	z.next_in = reinterpret_cast<Bytef *>(r->body.data());
	z.avail_in = static_cast<uInt>(r->body.size());
	z.next_out = reinterpret_cast<Bytef *>(out.data());
	z.avail_out = static_cast<uInt>(out.size());
	int result = deflate(&z, Z_FINISH);
	out.resize(z.total_out);
	deflateEnd(&z);
	if (result != Z_STREAM_END) return;
	r->body = std::move(out);
	r->headers.emplace_back("Content-Encoding", "gzip");
	r->headers.emplace_back("Vary", "Accept-Encoding");
}

using Handler = void (*)(Api *, const Authed &, const ApiRequest &, ApiResponse *);

struct Route {
	const char *path;
	const char *methods; // space-separated
	Handler handler;
};

// Every route here needs a bearer session; the handler receives the authenticated caller.
const Route kSessionRoutes[] = {
        {"/me", "GET", [](Api *, const Authed &who, const ApiRequest &, ApiResponse *r) { me(who, r); }},
        {"/me/send-confirmation-email", "POST",
         [](Api *, const Authed &, const ApiRequest &, ApiResponse *r) { set_empty(r, 204); }},
        {"/v2/hosts", "GET", hosts},
        {"/friendships", "GET PUT DELETE", friendships},
        {"/friend-requests", "GET POST PUT DELETE", friend_requests},
        {"/users", "GET", user_search},
};

// Padding with spaces matches whole words only: "PUT" is found in " GET PUT DELETE ", while "PU"
// and the empty method are not.
bool method_in(const std::string &method, const char *methods)
{
	std::string list = std::string(" ") + methods + " ";
	return !method.empty() && list.find(" " + method + " ") != std::string::npos;
}

// Order matters. Test switches come first, then forced answers, then the public endpoints. Session
// routes answer 405 before checking the session, so a wrong method costs no guess. Builds, then
// pages, then 404 follow.
void route(Api *api, const ApiRequest &request, ApiResponse *r)
{
	const std::string &path = request.path;
	const std::string &method = request.method;
	if (api->options.test_hooks && path.compare(0, 6, "/test/") == 0) {
		test_hook(api, request, path.substr(6), r);
		return;
	}
	if (forced(api, r)) return;
	if (path == "/v1/auth") {
		if (method != "POST") return set_error(r, 405, "Use POST.");
		return sign_in(api, request, r);
	}
	if (path.compare(0, 12, "/saml/login/") == 0) {
		if (method != "POST") return set_error(r, 405, "Use POST.");
		return sso_start(api, request, path.substr(12), r);
	}
	if (path == "/auth/sessions") {
		if (method != "POST") return set_error(r, 405, "Use POST.");
		return sso_finish(api, request, r);
	}
	if (path == "/exit-codes") {
		if (method != "PUT") return set_error(r, 405, "Use PUT.");
		return exit_code(api, request, r);
	}
	if (path.compare(0, 15, "/cdn-cgi/image/") == 0) {
		if (method != "GET" && method != "HEAD") return set_error(r, 405, "Use GET.");
		return image(api, path.substr(15), r);
	}
	if (path == "/data/errors/codes.json" || path == "/data/notifications/downtime.json") {
		if (method != "GET" && method != "HEAD") return set_error(r, 405, "Use GET.");
		bool errors = path == "/data/errors/codes.json";
		return document(api, errors ? "errors" : "downtime", errors ? "{}" : "{\"display\":false}",
		                r);
	}
	for (const Route &entry : kSessionRoutes) {
		if (path != entry.path) continue;
		if (!method_in(method, entry.methods))
			return set_error(r, 405, "That method is not served here.");
		Authed who;
		if (require_session(api, request, &who, r) != 200) return;
		return entry.handler(api, who, request, r);
	}
	if (!api->options.builds_root.empty() && builds_handles(path)) {
		BuildsResponse answer =
		        builds_handle(api->options.builds_root, method, path, request.headers);
		r->status = answer.status;
		r->content_type.clear();
		r->body = std::move(answer.body);
		for (auto &h : answer.headers) {
			// A build's content-type header moves into content_type; all of its other headers,
			// such as a gzip content-encoding, pass through.
			if (strcasecmp(h.first.c_str(), "content-type") == 0)
				r->content_type = h.second;
			else
				r->headers.push_back(h);
		}
		return;
	}
	if ((method == "GET" || method == "HEAD") && page(path, r)) return;
	set_error(r, 404, "Nothing is served at this path.");
}

} // namespace

// ---- the interface ---------------------------------------------------------------------------

ApiPtr api_create(std::unique_ptr<Store> store, const ApiOptions &options)
{
	return ApiPtr(new Api(std::move(store), options));
}

void api_destroy(Api *api)
{
	delete api;
}

// Taken under the mutex because sso_start reads public_base while serving.
void api_set_public_base(Api *api, const std::string &base)
{
	vyr::LockGuard hold(api->mutex);
	api->options.public_base = base;
}

Store *api_store(Api *api)
{
	return api->store.get();
}

// Compression runs before the HEAD body is cleared, so a HEAD answer carries the same
// content-encoding headers a GET would.
void api_handle(Api *api, const ApiRequest &request, ApiResponse *response)
{
	*response = ApiResponse{};
	route(api, request, response);
	gzip_if_asked(request, response);
	if (request.method == "HEAD") response->body.clear();
}

// Returns the session text once; the store keeps only its digest, bound to the user and peer id. A
// missing peer id gets a random one, and an empty result means the session was not stored.
std::string api_new_session(Api *api, uint32_t user_id, std::string peer_id)
{
	if (peer_id.empty()) peer_id = random_token(kPeerIdLength);
	std::string session = random_token(kSessionLength);
	if (session.empty() ||
	    !api->store->session_put(secret_digest(session), SessionRecord{user_id, peer_id, 0}))
		return std::string();
	return session;
}

// Returns 200, 401 or 429. An exhausted address budget answers 429 before any lookup. Text that is
// not a session token, an unknown session and a session whose user no longer exists are each one
// failed guess for the address.
int32_t api_authenticate(Api *api, const std::string &session_id, const std::string &address, Caller *out)
{
	const std::string key = "address:" + address;
	{
		vyr::LockGuard hold(api->mutex);
		if (api->guesses.exhausted(key, now_ms())) return 429;
	}
	SessionRecord session;
	if (!token_text(session_id, kSessionLength) ||
	    !api->store->session_get(secret_digest(session_id), &session) ||
	    !api->store->user_get(session.user_id, &out->user)) {
		vyr::LockGuard hold(api->mutex);
		api->guesses.fail(key, now_ms());
		return 401;
	}
	out->peer_id = session.peer_id;
	return 200;
}

// ---- signalling decisions --------------------------------------------------------------------

bool api_session_alive(Api *api, const std::string &session_id)
{
	SessionRecord ignored;
	return api->store->session_get(secret_digest(session_id), &ignored);
}

// An empty refusal means the offer may go on. A matching non-empty host secret lets the guest in
// with a default grant and skips the permission rules; otherwise may_reach decides. is_owner is
// set before either check.
OfferDecision api_decide_offer(Api *api, const Caller &guest, const std::string &host_peer,
                               const std::string &secret)
{
	OfferDecision decision;
	HostRecord host;
	UserRecord owner;
	if (!api->store->host_get(host_peer, &host) || !api->store->user_get(host.owner, &owner)) {
		decision.refusal = "HOST_NOT_FOUND";
		return decision;
	}
	decision.is_owner = owner.id == guest.user.id;
	if (!secret.empty() && !host.secret.empty() && equal_secret(secret, host.secret)) return decision;
	if (!may_reach(api, guest.user, owner, host, &decision.grant)) decision.refusal = "NO_PERMISSION";
	return decision;
}

// A host's status report. The record is read by the caller's peer id; when missing or owned by
// someone else, a blank record owned by the caller and named after the peer id is used. Each field
// changes only when present and valid: negative counts and unknown modes are ignored, and an empty
// name keeps the old one. The host is always marked online.
void api_host_update(Api *api, const Caller &host, const std::string &payload_json)
{
	Json payload(parse_object(payload_json));
	HostRecord record;
	if (!api->store->host_get(host.peer_id, &record) || record.owner != host.user.id) {
		record = HostRecord{};
		record.peer_id = host.peer_id;
		record.owner = host.user.id;
		record.name = host.peer_id;
	}
	std::string text;
	if (get_text(payload.get(), "name", kMaxText, &text) && !text.empty()) record.name = text;
	if (get_text(payload.get(), "desc", kMaxText, &text)) record.desc = text;
	if (get_text(payload.get(), "game_id", 71, &text)) record.game_id = text;
	if (get_text(payload.get(), "secret", 64, &text)) record.secret = text;
	if (get_text(payload.get(), "build", 64, &text)) record.build = text;
	if (get_text(payload.get(), "mode", 16, &text) && (text == "desktop" || text == "game"))
		record.mode = text;
	int32_t number = 0;
	if (VYR_JSONGetInt(VYR_JSONObjGetItem(payload.get(), "players"), &number) && number >= 0)
		record.players = number;
	if (VYR_JSONGetInt(VYR_JSONObjGetItem(payload.get(), "max_players"), &number) && number >= 0)
		record.max_players = number;
	bool flag = false;
	if (get_bool(payload.get(), "public", &flag)) record.is_public = flag;
	record.online = true;
	api->store->host_put(record);
}

void api_host_offline(Api *api, const std::string &peer_id)
{
	api->store->host_set_online(peer_id, false);
}

// ---- seed ------------------------------------------------------------------------------------

bool api_apply_seed(Api *api, const UserStore &seed, std::string *error)
{
	Store *store = api->store.get();
	for (const User &u : seed.users) {
		UserRecord record;
		bool existing = store->user_get(u.user_id, &record);
		if (existing && record.name != u.name) {
			*error = "the seed's user id " + std::to_string(u.user_id) + " (" + u.name +
			         ") belongs to " + record.name + " in the database";
			return false;
		}
		record.id = u.user_id;
		record.name = u.name;
		if (!existing) record.email = u.name;
		record.external_id = u.external_id;
		record.confirmed = u.confirmed;
		record.open_hosts = !u.restricted;
		if (!store->user_put(record) ||
		    (!u.session_id.empty() && !store->session_put(secret_digest(u.session_id),
		                                                  SessionRecord{u.user_id, u.peer_id, 0}))) {
			*error = "cannot store seed user " + u.name;
			return false;
		}
	}
	// For each restricted host and each allowed peer of another seed user, the host's grant to the
	// guest gets access, keeping its other fields. A reverse grant is added only when missing, so
	// both directions exist and the two count as friends.
	for (const User &host : seed.users) {
		if (!host.restricted) continue;
		for (const std::string &peer : host.allowed_peers) {
			const User *guest = seed.by_peer(peer);
			if (!guest || guest->user_id == host.user_id) continue;
			Grant back;
			if (!store->grant_get(guest->user_id, host.user_id, &back)) {
				back = Grant{};
				back.access =
				        !guest->restricted; // a restricted guest says itself who may reach it
				store->grant_put(guest->user_id, host.user_id, back);
			}
			Grant grant;
			if (!store->grant_get(host.user_id, guest->user_id, &grant)) grant = Grant{};
			grant.access = true;
			store->grant_put(host.user_id, guest->user_id, grant);
		}
	}
	return true;
}

ApiPtr api_from_seed(const UserStore &seed, const ApiOptions &options, std::string *error)
{
	// The store lives in memory, so nothing the API writes outlives this object.
	std::unique_ptr<Store> store = store_open(":memory:", error);
	if (!store) return nullptr;
	ApiPtr api = api_create(std::move(store), options);
	if (!api_apply_seed(api.get(), seed, error)) return nullptr;
	return api;
}

} // namespace service
