// HTTP/1.1 wire format: request, response and tunnel texts, header blocks, status lines and URLs.
#include "internal.h"

#include <cctype>
#include <cstdio>

namespace
{

using namespace tarsk;

// Sizes the text with a first snprintf into no buffer, then allocates exactly n + 1 bytes and
// formats again into it. The caller owns and frees the result. The four string arguments let each
// builder below fit one call.
char *format(const char *fmt, const char *a, const char *b, const char *c, const char *d)
{
	int n = std::snprintf(nullptr, 0, fmt, a, b, c, d);
	char *text = static_cast<char *>(xmalloc(size_t(n) + 1));
	std::snprintf(text, size_t(n) + 1, fmt, a, b, c, d);
	return text;
}

// Lets every builder accept null parts. A null part prints as nothing instead of reaching %s as a
// null pointer.
const char *or_empty(const char *s)
{
	return s ? s : "";
}

bool is_space(char c)
{
	return c == ' ' || c == '\t';
}

// The source range need not be NUL-terminated. The copy always is, so a line can be cut straight
// out of a larger header text.
char *copy_range(const char *begin, size_t n)
{
	char *s = static_cast<char *>(xmalloc(n + 1));
	std::memcpy(s, begin, n);
	s[n] = '\0';
	return s;
}

// Leading decimal number: an optional sign and digits. Saturates instead of overflowing.
bool parse_decimal(const char *s, int64_t *out)
{
	while (is_space(*s))
		s++;
	bool negative = *s == '-';
	if (*s == '-' || *s == '+') s++;
	if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
	int64_t v = 0;
	for (; std::isdigit(static_cast<unsigned char>(*s)); s++) {
		int d = *s - '0';
		// The test runs before multiplying. For v = 922337203685477580 and d = 8, (INT64_MAX - 8)
		// / 10 is 922337203685477579, which is below v. So the value sticks at INT64_MAX instead
		// of wrapping. Trailing non-digits end the number without failing.
		v = v > (INT64_MAX - d) / 10 ? INT64_MAX : v * 10 + d;
	}
	*out = negative ? -v : v;
	return true;
}

// Expects a lower-case name. Any other name gives 0, which the URL parser reads as an unknown
// scheme.
tarsk_scheme scheme_from_name(const char *name)
{
	if (std::strcmp(name, "https") == 0) return TARSK_HTTPS;
	if (std::strcmp(name, "http") == 0) return TARSK_HTTP;
	if (std::strcmp(name, "ws") == 0) return TARSK_WS;
	if (std::strcmp(name, "wss") == 0) return TARSK_WSS;
	return 0;
}

bool is_scheme_char(char c)
{
	return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

} // namespace

extern "C" {

bool tarsk_scheme_is_secure(tarsk_scheme scheme)
{
	return scheme == TARSK_HTTPS || scheme == TARSK_WSS;
}

char *http_request(const char *method, const char *path, const char *host, const char *header_block)
{
	// A Host line always follows the request line. header_block must end each of its lines with
	// CRLF, and the final CRLF closes the header section.
	return format("%s %s HTTP/1.1\r\nHost: %s\r\n%s\r\n", or_empty(method), or_empty(path),
	              or_empty(host), or_empty(header_block));
}

char *http_response(const char *code, const char *reason, const char *header_block)
{
	// The trailing empty string only fills the fourth format argument.
	return format("HTTP/1.1 %s %s\r\n%s\r\n%s", or_empty(code), or_empty(reason), or_empty(header_block),
	              "");
}

char *http_connect(const char *host, uint16_t port, const char *header_block)
{
	// "65535" plus its NUL needs six bytes, so eight always fits.
	char port_text[8];
	std::snprintf(port_text, sizeof port_text, "%u", unsigned(port));
	return format("CONNECT %s:%s HTTP/1.1\r\n%s\r\n%s", or_empty(host), port_text, or_empty(header_block),
	              "");
}

char *http_set_header(char *block, const char *name, const char *value)
{
	size_t old = block ? std::strlen(block) : 0;
	// The 4 covers ": " and the CRLF that the snprintf below appends. A null block starts a new
	// one. The returned pointer may have moved, so callers must keep it in place of the old one.
	size_t add = std::strlen(or_empty(name)) + std::strlen(or_empty(value)) + 4;
	block = static_cast<char *>(xrealloc(block, old + add + 1));
	std::snprintf(block + old, add + 1, "%s: %s\r\n", or_empty(name), or_empty(value));
	return block;
}

char *http_lc(char *text)
{
	if (!text) return text;
	for (char *p = text; *p; p++)
		*p = char(std::tolower(static_cast<unsigned char>(*p)));
	return text;
}

void http_free_header(http_header *header)
{
	if (!header) return;
	for (int32_t i = 0; i < header->count; i++) {
		std::free(header->pairs[i].name);
		std::free(header->pairs[i].value);
	}
	std::free(header->pairs);
	std::free(header->first_line);
	*header = http_header{};
}

tarsk_status http_parse_header(const char *text, http_header *out)
{
	if (!text || !out) return TARSK_E_INVALID_ARGS;
	*out = http_header{};
	int32_t capacity = 0;
	const char *p = text;
	while (*p) {
		// A line ends at CR or LF. A zero-length run means p sits on a line break, which is
		// skipped one character at a time. This handles CRLF, bare LF and blank lines alike.
		size_t n = std::strcspn(p, "\r\n");
		if (n == 0) {
			p++;
			continue;
		}
		// The first non-empty line is kept whole as the request or status line.
		if (!out->first_line) {
			out->first_line = copy_range(p, n);
		} else {
			size_t cut = 0;
			// The name ends at the first colon or space. A later line with neither is dropped.
			while (cut < n && p[cut] != ':' && p[cut] != ' ')
				cut++;
			if (cut < n) {
				size_t v = cut;
				// Skips every colon and space after the name, so "Name:  value" and "Name value"
				// both yield "value". Trailing spaces stay in the value.
				while (v < n && (p[v] == ':' || p[v] == ' '))
					v++;
				if (out->count == capacity) {
					// Capacity starts at 16 pairs and doubles, so count never exceeds capacity.
					capacity = capacity ? capacity * 2 : 16;
					out->pairs = static_cast<http_pair *>(
					        xrealloc(out->pairs, size_t(capacity) * sizeof(http_pair)));
				}
				// Names are stored in lower case so http_get_header can match case-insensitively.
				out->pairs[out->count].name = http_lc(copy_range(p, cut));
				out->pairs[out->count].value = copy_range(p + v, n - v);
				out->count++;
			}
		}
		p += n;
	}
	return TARSK_OK;
}

tarsk_status http_get_header(const http_header *header, const char *name, int64_t *out_number,
                             const char **out_text)
{
	if (!header || !name) return TARSK_E_INVALID_ARGS;
	// Lowers a copy of the wanted name to match the stored names. When a name repeats, the first
	// pair wins.
	char *wanted = http_lc(xstrdup(name));
	const http_pair *found = nullptr;
	for (int32_t i = 0; i < header->count && !found; i++)
		if (std::strcmp(header->pairs[i].name, wanted) == 0) found = &header->pairs[i];
	std::free(wanted);
	if (!found) return TARSK_E_HEADER_NOT_FOUND;
	// With both outputs given, only the text is returned. The text stays owned by the header and
	// lives until http_free_header.
	if (out_text) {
		*out_text = found->value;
		return TARSK_OK;
	}
	if (out_number) return parse_decimal(found->value, out_number) ? TARSK_OK : TARSK_E_NOT_A_NUMBER;
	// Neither output was given, so there is nothing to fill.
	return TARSK_E_INVALID_ARGS;
}

tarsk_status http_get_status_code(const http_header *header, int32_t *out)
{
	if (!out) return TARSK_E_INVALID_ARGS;
	*out = 0;
	if (!header || !header->first_line) return TARSK_E_NO_STATUS_CODE;
	// Skips the first word and the spaces around it. "HTTP/1.1 404 Not Found" therefore yields
	// 404.
	const char *p = header->first_line;
	while (*p == ' ')
		p++;
	while (*p && *p != ' ')
		p++;
	while (*p == ' ')
		p++;
	// A status code is three digits; more than nine would not be one and must not overflow.
	int32_t code = 0;
	int digits = 0;
	for (; std::isdigit(static_cast<unsigned char>(*p)) && digits < 9; p++, digits++)
		code = code * 10 + (*p - '0');
	if (digits == 0) return TARSK_E_NO_STATUS_CODE;
	*out = code;
	return TARSK_OK;
}

tarsk_status http_parse_url(const char *text, tarsk_url *out)
{
	if (!out) return TARSK_E_INVALID_ARGS;
	*out = tarsk_url{};
	if (!text) return TARSK_E_URL_SCHEME;
	const char *p = text;
	while (*p == ':')
		p++;

	// A scheme is a run of scheme characters before ':' that is followed by "/" or names a known scheme;
	// "host:8080" therefore has none.
	size_t run = 0;
	while (is_scheme_char(p[run]))
		run++;
	tarsk_scheme scheme = TARSK_HTTP;
	const char *rest = p;
	if (run > 0 && p[run] == ':') {
		char *name = http_lc(copy_range(p, run));
		tarsk_scheme known = scheme_from_name(name);
		std::free(name);
		if (p[run + 1] == '/' || known) {
			if (!known) return TARSK_E_URL_SCHEME;
			scheme = known;
			rest = p + run + 1;
		}
	}
	while (*rest == '/')
		rest++;
	// host_len spans host and port up to the first slash.
	size_t host_len = std::strcspn(rest, "/");
	if (host_len == 0) return TARSK_E_URL_HOST;

	// name_len stops at the colon too. A text such as ":80" leaves no host name.
	size_t name_len = std::strcspn(rest, ":/");
	if (name_len == 0) return TARSK_E_URL_HOST;
	// The default port is 443 for https and wss, and 80 otherwise.
	uint32_t port = tarsk_scheme_is_secure(scheme) ? 443 : 80;
	if (name_len < host_len) {
		const char *q = rest + name_len;
		while (*q == ':')
			q++;
		// A colon followed directly by the slash or the end keeps the default port.
		if (q < rest + host_len) {
			uint32_t v = 0;
			for (; q < rest + host_len; q++) {
				// v is checked before the next multiply, so it never grows past 655359 and cannot
				// overflow. For example, "h:8080/a" gives host "h", port 8080 and path "/a".
				if (!std::isdigit(static_cast<unsigned char>(*q)) || v > 65535)
					return TARSK_E_URL_HOST;
				v = v * 10 + uint32_t(*q - '0');
			}
			// Port 0 is refused like any out-of-range value.
			if (v == 0 || v > 65535) return TARSK_E_URL_HOST;
			port = v;
		}
	}
	const char *path = rest + host_len;
	size_t path_len = std::strlen(path);
	out->scheme = scheme;
	out->host = copy_range(rest, name_len);
	out->port = uint16_t(port);
	// An empty path becomes "/", so path is never empty.
	out->path = path_len ? copy_range(path, path_len) : xstrdup("/");
	return TARSK_OK;
}

} // extern "C"
