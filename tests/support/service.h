// The self-hosted service run in-process for tests: a seed file of users in a private folder,
// signalling and the web API on 127.0.0.1 (TLS with the build tree's test certificates unless
// insecure), STUN when asked; users, hosts and friendships can be added straight to its database.
#pragma once

#include "certs.h"
#include "temp_dir.h"
#include "tovrin_service.h"

#include <fstream>
#include <string>

namespace tovrin_test
{

class InProcessService
{
      public:
	// seed_json: the users (see tovrin_service.h for its format); empty: none, the database only.
	// test_hooks: serve the /test/ switches (forced answers, downtime, approvals, revokes).
	explicit InProcessService(const std::string &seed_json, bool insecure = false, bool stun = false,
	                          bool test_hooks = false)
	    : dir_("tovrin-service")
	{
		const std::string seed = dir_.file("seed.json");
		if (!seed_json.empty()) std::ofstream(seed) << seed_json;
		TovrinServiceOptions options{};
		options.seed_path = seed_json.empty() ? nullptr : seed.c_str();
		options.test_hooks = test_hooks;
		options.insecure = insecure;
		options.quiet = true;
		options.stun = stun;
		options.state_dir = dir_.path.c_str();
		if (!insecure) {
			certs_ = certs();
			if (!certs_.ok) return;
			options.cert_path = certs_.localhost_cert.c_str();
			options.key_path = certs_.localhost_key.c_str();
		}
		status_ = tovrin_service_start(&options, &service_);
	}
	~InProcessService() { stop(); }
	InProcessService(const InProcessService &) = delete;
	InProcessService &operator=(const InProcessService &) = delete;

	// 0 once started; the start's negative code (or -2 when no certificates could be made).
	int32_t status() const { return service_ ? 0 : (status_ ? status_ : -2); }
	TovrinService *get() const { return service_; }
	// Stops the service now (tests of shutdown); later calls and the destructor do nothing.
	void stop() { tovrin_service_stop(&service_); }
	uint16_t port() const { return service_ ? tovrin_service_port(service_) : 0; }
	uint16_t stun_port() const { return service_ ? tovrin_service_stun_port(service_) : 0; }
	// The CA that clients must trust (TOVRIN_EXTRA_CA_FILE); empty when insecure.
	const std::string &ca_path() const { return certs_.ca; }
	// "https://127.0.0.1:PORT" (http:// when insecure): the web API, on the signalling port.
	std::string api_url() const { return service_ ? tovrin_service_api_url(service_) : std::string(); }

	// A user who signs in with the e-mail and password; 0 on failure. With totp, *totp_secret
	// gets the Base32 secret and sign-in asks for a code.
	uint32_t add_user(const std::string &name, const std::string &email, const std::string &password,
	                  bool totp = false, std::string *totp_secret = nullptr)
	{
		char secret[64] = {};
		uint32_t id = 0;
		if (tovrin_service_add_user(service_, name.c_str(), email.c_str(), password.c_str(), totp,
		                            secret, sizeof(secret), &id) != 0)
			return 0;
		if (totp_secret) *totp_secret = secret;
		return id;
	}
	// A host of the user (mode "desktop" or "game"); its peer id, empty on failure.
	std::string add_host(uint32_t owner, const std::string &name, const std::string &mode = "desktop",
	                     bool is_public = false, const std::string &peer_id = std::string())
	{
		char peer[32] = {};
		if (tovrin_service_add_host(service_, owner, peer_id.c_str(), name.c_str(), mode.c_str(),
		                            is_public, peer, sizeof(peer)) != 0)
			return std::string();
		return peer;
	}
	bool add_friendship(uint32_t a, uint32_t b)
	{
		return tovrin_service_add_friendship(service_, a, b) == 0;
	}
	// A new session id of the user (as a sign-in would give), bound to peer_id or a new peer id.
	std::string session(uint32_t user_id, const std::string &peer_id = std::string())
	{
		char id[65] = {};
		if (tovrin_service_new_session(service_, user_id, peer_id.c_str(), id, sizeof(id)) != 0)
			return std::string();
		return id;
	}
	const TempDir &dir() const { return dir_; }

      private:
	TempDir dir_;
	Certs certs_;
	TovrinService *service_ = nullptr;
	int32_t status_ = 0;
};

} // namespace tovrin_test
