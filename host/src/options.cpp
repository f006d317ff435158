/*
 * Turns tovrin-host's argument vector into Options: parse_options walks argv once, filling fields
 * as each option is met, and checks the combinations only after the whole line is read, so the
 * order of options does not matter. Numbers, sizes and HOST:PORT values go through the local
 * helpers, which write their output only on success, so a rejected value leaves the default in
 * place while the error is returned. effective_approve resolves the approval mode after parsing,
 * because its default depends on whether --display was given.
 */
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tovrin_host
{

namespace
{

// Accepts only a whole decimal number within [low, high]: errno catches values strtol cannot hold
// and *end catches trailing text, so "30fps" and "" both fail.
bool parse_number(const char *text, long low, long high, long *out)
{
	if (!text || !*text) return false;
	char *end = nullptr;
	errno = 0;
	long value = strtol(text, &end, 10);
	if (errno || *end || value < low || value > high) return false;
	*out = value;
	return true;
}

bool parse_size(const char *text, uint32_t *width, uint32_t *height)
{
	unsigned w = 0, h = 0;
	char tail = 0;
	// Exactly two conversions means nothing followed the height; any trailing character is read
	// into tail and makes the count 3, so "640x480p" fails.
	if (!text || sscanf(text, "%ux%u%c", &w, &h, &tail) != 2) return false;
	// The encoder takes at most 1920 x 1080 and needs at least 2 x 2.
	if (w < 16 || h < 16 || w > 1920 || h > 1080) return false;
	*width = w;
	*height = h;
	return true;
}

bool parse_endpoint(const std::string &text, std::string *host, uint16_t *port)
{
	// The last colon splits host from port, so a host that itself holds colons keeps them; a
	// leading colon, which would leave an empty host, is rejected.
	const size_t colon = text.rfind(':');
	if (colon == std::string::npos || colon == 0) return false;
	long value = 0;
	if (!parse_number(text.c_str() + colon + 1, 1, 65535, &value)) return false;
	*host = text.substr(0, colon);
	*port = static_cast<uint16_t>(value);
	return true;
}

} // namespace

const char *usage_text()
{
	return "usage: tovrin-host [--display :N] [--fps N] [--size WxH] [--wav FILE | --pulse [SOURCE]]\n"
	       "                   (--seed FILE --user NAME [--state DIR] | --session ID) [--service "
	       "HOST:PORT]\n"
	       "                   [--insecure] [--ca FILE] [--stun HOST] [--stun-port N]\n"
	       "                   [--approve auto|ask] [--name TEXT] [--max-guests N] [--bitrate MBPS]\n"
	       "                   [--verbose]\n"
	       "Shares a moving test pattern with a tone, or the X display given by --display (captured at\n"
	       "--fps, default 30), through the service at HOST:PORT (default localhost:8443). Guests'\n"
	       "keyboard and mouse reach the display through XTest. --approve ask (the default with\n"
	       "--display) waits for 'allow ID' on standard input; other commands: deny ID, kick ID,\n"
	       "perms ID GAMEPAD KEYBOARD MOUSE (0 or 1 each), guests, quit.\n"
	       "--pulse takes the sound of a PulseAudio source (default: the monitor of the default\n"
	       "output); without a sound server the guests get silence until one answers.\n"
	       "TOVRIN_EXTRA_CA_FILE (or --ca) names the CA that signed the service's certificate.\n";
}

bool parse_options(int argc, const char *const *argv, Options *o, std::string *error)
{
	for (int i = 1; i < argc; i++) {
		const std::string arg = argv[i];
		const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
		// Every failure message starts with the option as typed, for example "--fps: a frame rate
		// from 1 to 120".
		auto bad = [&](const char *what) {
			*error = arg + ": " + what;
			return false;
		};
		long n = 0;
		if (arg == "--help" || arg == "-h") {
			o->help = true;
			continue;
		}
		if (arg == "--insecure") {
			o->insecure = true;
			continue;
		}
		if (arg == "--pulse") {
			o->pulse = true;
			// The source name is optional: the next word is one unless it is an option.
			if (value && value[0] != '-') {
				o->pulse_source = value;
				i++;
			}
			continue;
		}
		if (arg == "--verbose" || arg == "-v") {
			o->verbose = true;
			continue;
		}
		// Every option below takes a value, so an argument with nothing after it is an error here;
		// a word not starting with "--" gets the plainer message.
		if (!value)
			return bad(arg.rfind("--", 0) == 0 ? "unknown option or missing value"
			                                   : "unknown argument");
		// The value is consumed before matching; each branch below reads only value.
		i++;
		if (arg == "--display") {
			if (!*value) return bad("empty display name");
			o->display = value;
		} else if (arg == "--fps") {
			if (!parse_number(value, 1, 120, &n)) return bad("a frame rate from 1 to 120");
			o->fps = static_cast<uint32_t>(n);
		} else if (arg == "--size") {
			if (!parse_size(value, &o->width, &o->height))
				return bad("WxH from 16x16 to 1920x1080");
		} else if (arg == "--wav") {
			o->wav = value;
		} else if (arg == "--seed") {
			o->seed = value;
		} else if (arg == "--user") {
			o->user = value;
		} else if (arg == "--state") {
			o->state = value;
		} else if (arg == "--session") {
			o->session = value;
		} else if (arg == "--service") {
			if (!parse_endpoint(value, &o->service_host, &o->service_port))
				return bad("HOST:PORT");
		} else if (arg == "--ca") {
			o->ca = value;
		} else if (arg == "--stun") {
			o->stun_host = value;
		} else if (arg == "--stun-port") {
			if (!parse_number(value, 1, 65535, &n)) return bad("a port from 1 to 65535");
			o->stun_port = static_cast<uint16_t>(n);
		} else if (arg == "--approve") {
			if (!strcmp(value, "auto")) {
				o->approve = Approve::Auto;
			} else if (!strcmp(value, "ask")) {
				o->approve = Approve::Ask;
			} else {
				return bad("auto or ask");
			}
		} else if (arg == "--name") {
			o->name = value;
		} else if (arg == "--max-guests") {
			if (!parse_number(value, 1, 64, &n)) return bad("from 1 to 64");
			o->max_guests = static_cast<int32_t>(n);
		} else if (arg == "--bitrate") {
			if (!parse_number(value, 1, 100, &n)) return bad("Mbit/s from 1 to 100");
			o->bitrate_mbps = static_cast<int32_t>(n);
		} else {
			i--;
			return bad("unknown option");
		}
	}
	// With --help the combination checks are skipped, so help works even without a session source.
	if (o->help) return true;
	const bool from_seed = !o->seed.empty() || !o->user.empty();
	if (from_seed && (o->seed.empty() || o->user.empty())) {
		*error = "--seed and --user go together";
		return false;
	}
	// Exactly one session source must be given: both a seed pair and --session, or neither, make
	// the two sides equal and fail.
	if (from_seed == !o->session.empty()) {
		*error = "give either --seed FILE --user NAME or --session ID";
		return false;
	}
	if (!o->wav.empty() && o->pulse) {
		*error = "--wav and --pulse are two sound sources; give one";
		return false;
	}
	return true;
}

Approve effective_approve(const Options &options)
{
	if (options.approve != Approve::Unset) return options.approve;
	// An explicit --approve always wins; otherwise sharing a display asks and the test pattern
	// admits automatically.
	return options.display.empty() ? Approve::Auto : Approve::Ask;
}

} // namespace tovrin_host
