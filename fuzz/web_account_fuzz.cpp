// The web layer's account answers (sign-in, single sign-on, /me, error texts) and the encoders that
// take typed text (search, path segments): a session id that comes out of a parser is always one
// that may go into a header, and a URL that comes out may go to the browser.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "vyr/memory.h"
#include "web.h"

using namespace tovrin::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string text(reinterpret_cast<const char *>(data), size);
	WebSession session{};
	if (web_parse_sign_in(text.c_str(), size, &session) == 0 && !web_session_id_ok(session.session_id))
		abort();
	if (web_parse_sso_session(text.c_str(), size, &session) == 0 &&
	    !web_session_id_ok(session.session_id))
		abort();
	char url[1024], hash[128];
	if (web_parse_sso_start(text.c_str(), size, url, sizeof url, hash, sizeof hash) == 0 &&
	    !web_browser_url_ok(url))
		abort();
	WebUser user{};
	if (web_parse_me(text.c_str(), size, &user) == 0 && !user.app_config) abort();
	web_user_clear(&user);
	char error[256];
	uint8_t tfa = 0;
	web_parse_error(text.c_str(), size, error, sizeof error, &tfa);
	if (tfa > 1) abort();

	// Encoders: never past the buffer, always terminated, only the characters they promise.
	char encoded[1024];
	web_search_encode(text.c_str(), encoded, sizeof encoded);
	for (const char *p = encoded; *p; p++)
		if (*p == ' ' || *p == '&' || *p == '#' || *p == '?' ||
		    static_cast<unsigned char>(*p) >= 0x80)
			abort();
	web_path_encode(text.c_str(), encoded, sizeof encoded);
	if (strchr(encoded, '/')) abort();
	char headers[192];
	snprintf(session.session_id, sizeof session.session_id, "%s", text.c_str());
	web_session_headers(headers, sizeof headers, session, true);
	if (strchr(headers, '\r')) abort();
	return 0;
}
