// Wire format of HTTP: header blocks, status lines, header lookup, request texts and URLs.
// test-labels: unit
#include <gtest/gtest.h>
#include <string>
#include <tarsk/tarsk.h>

namespace
{

// Parses in the constructor and frees in the destructor, so each test reads the fields of `h`
// directly. Parse failure is only recorded with EXPECT, so the object is still built and still
// freed. `h` starts zeroed.
struct Parsed {
	http_header h{};
	explicit Parsed(const char *text) { EXPECT_EQ(http_parse_header(text, &h), TARSK_OK); }
	~Parsed() { http_free_header(&h); }
};

TEST(HttpHeader, SplitsLinesLowerCasesNamesAndKeepsDuplicatesInOrder)
{
	// The header block includes a blank line in the middle, a second "set-cookie" written with a
	// doubled colon, a line without any colon, and a name with an empty value. The expected pairs
	// show that parsing goes on past the inner blank line.
	Parsed p("HTTP/1.1 200 OK\r\nContent-Type: Text/HTML\r\nSet-Cookie: a=1\r\n\r\nset-cookie:: b=2\r\n"
	         "NoSeparatorLine\r\nX-Empty:\r\n\r\n");
	EXPECT_STREQ(p.h.first_line, "HTTP/1.1 200 OK");
	// There are four pairs because the colon-less line adds nothing: content-type, set-cookie
	// "a=1", set-cookie "b=2" and x-empty.
	ASSERT_EQ(p.h.count, 4);
	EXPECT_STREQ(p.h.pairs[0].name, "content-type");
	EXPECT_STREQ(p.h.pairs[0].value, "Text/HTML");
	EXPECT_STREQ(p.h.pairs[1].name, "set-cookie");
	// The doubled colon still gives "b=2", so the extra ":" and the space after it are not kept in
	// the value.
	EXPECT_STREQ(p.h.pairs[2].value, "b=2");
	EXPECT_STREQ(p.h.pairs[3].name, "x-empty");
	EXPECT_STREQ(p.h.pairs[3].value, "");
	const char *v = nullptr;
	// The name is matched without regard to case. A null number pointer together with a text
	// pointer asks for the value as text.
	EXPECT_EQ(http_get_header(&p.h, "SET-COOKIE", nullptr, &v), TARSK_OK);
	EXPECT_STREQ(v, "a=1"); // the first of duplicates wins
}

TEST(HttpHeader, StatusCodes)
{
	struct Case {
		const char *first_line;
		tarsk_status status;
		int32_t code;
	} cases[] = {
	        {"HTTP/1.1 204 No Content", TARSK_OK, 204},
	        {"  HTTP/1.1   101 Switching Protocols", TARSK_OK, 101},
	        {"HTTP/1.1 407", TARSK_OK, 407},
	        {"HTTP/1.1", TARSK_E_NO_STATUS_CODE, 0},
	        {"HTTP/1.1 OK", TARSK_E_NO_STATUS_CODE, 0},
	        {"HTTP/1.1 99999999999999999999", TARSK_OK, 999999999},
	};
	for (const Case &c : cases) {
		// Each first line gets an empty header block after it, so it parses as a complete block
		// with no pairs.
		std::string text = std::string(c.first_line) + "\r\n\r\n";
		Parsed p(text.c_str());
		int32_t code = -1;
		EXPECT_EQ(http_get_status_code(&p.h, &code), c.status) << c.first_line;
		EXPECT_EQ(code, c.code) << c.first_line;
	}
	// A zeroed header has no first line. The call still writes 0 into `code` in place of the -1
	// set above, which is the same reset the failing table rows check.
	int32_t code = -1;
	http_header empty{};
	EXPECT_EQ(http_get_status_code(&empty, &code), TARSK_E_NO_STATUS_CODE);
	EXPECT_EQ(code, 0);
}

TEST(HttpHeader, LookupAsNumberAndText)
{
	// The numeric cases cover plain, letters, a negative sign and a value far past 64 bits.
	Parsed p("HTTP/1.1 200 OK\r\ncontent-length: 42\r\nX-Letters: abc\r\nX-Neg: -7\r\nX-Huge: "
	         "99999999999999999999999\r\n\r\n");
	int64_t n = 0;
	EXPECT_EQ(http_get_header(&p.h, "Content-Length", &n, nullptr), TARSK_OK);
	EXPECT_EQ(n, 42);
	EXPECT_EQ(http_get_header(&p.h, "x-letters", &n, nullptr), TARSK_E_NOT_A_NUMBER);
	EXPECT_EQ(http_get_header(&p.h, "x-neg", &n, nullptr), TARSK_OK);
	EXPECT_EQ(n, -7);
	// Twenty-three nines overflow int64_t, and the result saturates at INT64_MAX instead of
	// failing.
	EXPECT_EQ(http_get_header(&p.h, "x-huge", &n, nullptr), TARSK_OK);
	EXPECT_EQ(n, INT64_MAX);
	EXPECT_EQ(http_get_header(&p.h, "Missing", &n, nullptr), TARSK_E_HEADER_NOT_FOUND);
	// Asking for neither a number nor a text is rejected before the lookup.
	EXPECT_EQ(http_get_header(&p.h, "Content-Length", nullptr, nullptr), TARSK_E_INVALID_ARGS);
}

TEST(HttpText, RequestResponseTunnelAndHeaderBlock)
{
	// Passing null starts a new block. Each call returns the block to use from then on, so the old
	// pointer is always replaced by the returned one.
	char *block = http_set_header(nullptr, "Connection", "close");
	block = http_set_header(block, "X-A", "1");
	EXPECT_STREQ(block, "Connection: close\r\nX-A: 1\r\n");
	// Host goes right after the request line, then the given block, then the closing blank line.
	char *req = http_request("GET", "/a?b=1", "example.org", block);
	EXPECT_STREQ(req, "GET /a?b=1 HTTP/1.1\r\nHost: example.org\r\nConnection: close\r\nX-A: 1\r\n\r\n");
	// A null block adds nothing between the status line and the closing blank line. An empty
	// string does the same for the CONNECT text below.
	char *resp = http_response("101", "Switching Protocols", nullptr);
	EXPECT_STREQ(resp, "HTTP/1.1 101 Switching Protocols\r\n\r\n");
	char *tunnel = http_connect("h.example", 8443, "");
	EXPECT_STREQ(tunnel, "CONNECT h.example:8443 HTTP/1.1\r\n\r\n");
	// The block and each built text are released with free().
	free(block);
	free(req);
	free(resp);
	free(tunnel);
}

TEST(HttpUrl, Cases)
{
	struct Case {
		const char *text;
		tarsk_status status;
		tarsk_scheme scheme;
		const char *host;
		uint16_t port;
		const char *path;
	} cases[] = {
	        {"http://example.org", TARSK_OK, TARSK_HTTP, "example.org", 80, "/"},
	        {"https://example.org", TARSK_OK, TARSK_HTTPS, "example.org", 443, "/"},
	        {"wss://h:8443/a/b?c=1", TARSK_OK, TARSK_WSS, "h", 8443, "/a/b?c=1"},
	        {"ws://h/x", TARSK_OK, TARSK_WS, "h", 80, "/x"},
	        {"wss://h", TARSK_OK, TARSK_WSS, "h", 443, "/"},
	        {"HTTPS://Host.Example:444/", TARSK_OK, TARSK_HTTPS, "Host.Example", 444, "/"},
	        {"host/x", TARSK_OK, TARSK_HTTP, "host", 80, "/x"},
	        {"localhost/news", TARSK_OK, TARSK_HTTP, "localhost", 80, "/news"},
	        {"host:8080/x", TARSK_OK, TARSK_HTTP, "host", 8080, "/x"},
	        {"http:host", TARSK_OK, TARSK_HTTP, "host", 80, "/"},
	        {"ftp://host/x", TARSK_E_URL_SCHEME, 0, nullptr, 0, nullptr},
	        {"gopher:/x", TARSK_E_URL_SCHEME, 0, nullptr, 0, nullptr},
	        {"http://", TARSK_E_URL_HOST, 0, nullptr, 0, nullptr},
	        {"https:///path", TARSK_OK, TARSK_HTTPS, "path", 443, "/"},
	        {"http://:80/", TARSK_E_URL_HOST, 0, nullptr, 0, nullptr},
	        {"http://h:99999/", TARSK_E_URL_HOST, 0, nullptr, 0, nullptr},
	        {"http://h:12ab/", TARSK_E_URL_HOST, 0, nullptr, 0, nullptr},
	        {"", TARSK_E_URL_HOST, 0, nullptr, 0, nullptr},
	};
	for (const Case &c : cases) {
		// `url` is not initialised, so the failure branch checks that parsing itself sets host and
		// path to null.
		tarsk_url url;
		EXPECT_EQ(tarsk_parse_url(c.text, &url), c.status) << c.text;
		if (c.status == TARSK_OK) {
			EXPECT_EQ(url.scheme, c.scheme) << c.text;
			EXPECT_STREQ(url.host, c.host) << c.text;
			EXPECT_EQ(url.port, c.port) << c.text;
			EXPECT_STREQ(url.path, c.path) << c.text;
		} else {
			EXPECT_EQ(url.host, nullptr);
			EXPECT_EQ(url.path, nullptr);
		}
		// The free runs after success and after failure alike.
		tarsk_free_url(&url);
	}
}

TEST(Status, EveryCodeHasAName)
{
	EXPECT_STREQ(tarsk_status_name(-51006), "TARSK_E_TLS_CLOSED");
	EXPECT_STREQ(tarsk_status_name(0), "TARSK_OK");
	EXPECT_STREQ(tarsk_status_name(-1), "TARSK_E_UNKNOWN");
	// These are sampled codes from each range. Each one must map to a real name and text, not to
	// the unknown fallbacks.
	const int32_t codes[] = {-50001, -50010, -50023, -51000, -51010, -52000,
	                         -52004, -53000, -53005, -54000, -54002};
	for (int32_t code : codes) {
		EXPECT_STRNE(tarsk_status_name(code), "TARSK_E_UNKNOWN") << code;
		EXPECT_STRNE(tarsk_status_text(code), "unknown status") << code;
	}
}

} // namespace
