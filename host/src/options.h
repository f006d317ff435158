// The command line of tovrin-host.
#pragma once

#include <cstdint>
#include <string>

namespace tovrin_host
{

enum class Approve { Unset, Auto, Ask };

struct Options {
	std::string display; // empty: the test pattern
	uint32_t fps = 30;
	uint32_t width = 1280; // test pattern size
	uint32_t height = 720;
	std::string wav;          // looped sound file
	bool pulse = false;       // sound from PulseAudio
	std::string pulse_source; // empty: the default output's monitor
	std::string seed, user;   // session from the seed file
	std::string state;        // the service's state folder (its sessions.json); empty: the seed's folder
	std::string session;
	std::string service_host = "localhost";
	uint16_t service_port = 8443;
	bool insecure = false;
	std::string ca;
	std::string stun_host; // empty: the service's IPv4 address
	uint16_t stun_port = 3478;
	Approve approve = Approve::Unset;
	std::string name;
	int32_t max_guests = 20;
	int32_t bitrate_mbps = 10;
	bool verbose = false;
	bool help = false;
};

// False with a message in *error for an unknown option, a missing or bad value, or a
// combination that cannot work (no session source, two sound sources).
bool parse_options(int argc, const char *const *argv, Options *options, std::string *error);
// Asking is the default for a real desktop, admitting everyone for the test pattern.
Approve effective_approve(const Options &options);
const char *usage_text();

} // namespace tovrin_host
