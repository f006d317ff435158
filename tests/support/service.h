// The self-hosted service run in-process for tests: a seed file of users in a private folder,
// signalling on 127.0.0.1 (TLS with the build tree's test certificates unless insecure), STUN when
// asked.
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
	// seed_json: the users; see tovrin_service.h for its format.
	explicit InProcessService(const std::string &seed_json, bool insecure = false, bool stun = false)
	    : dir_("tovrin-service")
	{
		std::ofstream(dir_.file("seed.json")) << seed_json;
		const std::string seed = dir_.file("seed.json");
		TovrinServiceOptions options{};
		options.seed_path = seed.c_str();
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
	const TempDir &dir() const { return dir_; }

      private:
	TempDir dir_;
	Certs certs_;
	TovrinService *service_ = nullptr;
	int32_t status_ = 0;
};

} // namespace tovrin_test
