// The list and friendship requests on the wire (method, path, the session and content lines, the
// body) and how their answers land in the lists, against a server that answers as documented.
// test-labels: integration threads
#include "web.h"
#include "web_test_server.h"

#include <memory>

namespace
{

using namespace tovrin::app;
using namespace web_test;

// The deleter passes web_pool_destroy the address of its own copy of the pointer, because that
// function takes a WebPool**.
struct PoolDeleter {
	void operator()(WebPool *pool) const { web_pool_destroy(&pool); }
};
using PoolPtr = std::unique_ptr<WebPool, PoolDeleter>;

// The pool is given the test certificate authority's text, so a server presenting a certificate
// from that authority can be reached.
PoolPtr trusting_pool()
{
	std::string ca = read_text(tovrin_test::certs().ca);
	return PoolPtr(web_pool_create(0, ca.data(), ca.size()));
}

// Each call builds a fresh session with the id "sess-42", which every request must carry as its
// bearer.
WebSession session()
{
	WebSession s{};
	snprintf(s.session_id, sizeof s.session_id, "sess-42");
	return s;
}

TEST(WebLists, EachRequestOnTheWire)
{
	// By the expected body below, the four positions are gamepad, keyboard, mouse and
	// skip_approval, so {1, 0, 1, 0} sends true, false, true, false.
	const WebPermissions p{1, 0, 1, 0};
	struct Case {
		const char *name;
		// std::function lets the permissions lambda, which captures p, share one type with the
		// lambdas that capture nothing.
		std::function<int32_t(WebPool *, WebHandle *, const WebHost &)> start;
		const char *method, *path, *content_type, *body;
	} cases[] = {
	        {"own computers",
	         [](WebPool *pool, WebHandle *h, const WebHost &api) {
		         return web_hosts_start(pool, h, api, session(), WEB_HOSTS_DESKTOP, false);
	         },
	         "GET", "/v2/hosts?mode=desktop&public=false", "", ""},
	        {"game directory",
	         [](WebPool *pool, WebHandle *h, const WebHost &api) {
		         return web_hosts_start(pool, h, api, session(), WEB_HOSTS_GAME, true);
	         },
	         "GET", "/v2/hosts?mode=game&public=true", "", ""},
	        {"friends",
	         [](WebPool *pool, WebHandle *h, const WebHost &api) {
		         return web_friends_start(pool, h, api, session());
	         },
	         "GET", "/friendships", "", ""},
	        {"permissions",
	         [&](WebPool *pool, WebHandle *h, const WebHost &api) {
		         return web_permissions_start(pool, h, api, session(), 7, p);
	         },
	         "PUT", "/friendships", "application/json",
	         "{\"user_id\":7,\"permissions\":{\"gamepad\":true,\"keyboard\":false,\"mouse\":true,\"skip_"
	         "approval\":false}}"},
	        {"unfriend",
	         [](WebPool *pool, WebHandle *h, const WebHost &api) {
		         return web_unfriend_start(pool, h, api, session(), 7);
	         },
	         "DELETE", "/friendships", "application/json", "{\"user_id\":7}"},
	        {"incoming requests",
	         [](WebPool *pool, WebHandle *h, const WebHost &api) {
		         return web_friend_requests_start(pool, h, api, session(), WEB_INCOMING);
	         },
	         "GET", "/friend-requests?direction=incoming", "", ""},
	        {"outgoing requests",
	         [](WebPool *pool, WebHandle *h, const WebHost &api) {
		         return web_friend_requests_start(pool, h, api, session(), WEB_OUTGOING);
	         },
	         "GET", "/friend-requests?direction=outgoing", "", ""},
	        {"send a request",
	         [](WebPool *pool, WebHandle *h, const WebHost &api) {
		         // The friend-request changes carry a JSON body with no Content-Type line, unlike
		         // the friendship PUT and DELETE.
		         return web_friend_request_change_start(pool, h, api, session(), "POST", 8);
	         },
	         "POST", "/friend-requests", "", "{\"user_id\":8}"},
	        {"accept a request",
	         [](WebPool *pool, WebHandle *h, const WebHost &api) {
		         return web_friend_request_change_start(pool, h, api, session(), "PUT", 8);
	         },
	         "PUT", "/friend-requests", "", "{\"user_id\":8}"},
	        {"decline a request",
	         [](WebPool *pool, WebHandle *h, const WebHost &api) {
		         return web_friend_request_change_start(pool, h, api, session(), "DELETE", 8);
	         },
	         "DELETE", "/friend-requests", "", "{\"user_id\":8}"},
	        {"search",
	         [](WebPool *pool, WebHandle *h, const WebHost &api) {
		         // In the search text a space becomes "+" and "&" becomes "%26", so the "&" cannot
		         // start a second query parameter.
		         return web_search_start(pool, h, api, session(), "a b&c");
	         },
	         "GET", "/users?search=a+b%26c", "", ""},
	};
	PoolPtr pool = trusting_pool();
	// One server serves every case, so seen counts the requests cumulatively.
	Server server([](const Request &) { return response(200, "{\"data\":[]}"); });
	const WebHost api{"127.0.0.1", server.port()};
	size_t seen = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		WebHandle handle{};
		ASSERT_EQ(c.start(pool.get(), &handle, api), 0);
		poll_until_done([&] { return web_poll(pool.get(), &handle, 200); });
		// Each case must add exactly one request, with nothing sent twice.
		ASSERT_EQ(server.count(), ++seen);
		Request r = server.requests().back();
		EXPECT_EQ(r.method, c.method);
		EXPECT_EQ(r.path, c.path);
		EXPECT_EQ(r.header("Authorization"), "Bearer sess-42");
		EXPECT_EQ(r.header("Content-Type"), c.content_type);
		EXPECT_EQ(r.body, c.body);
		web_release(pool.get(), &handle);
	}
}

TEST(WebLists, AnswersLandInTheLists)
{
	std::string hosts;
	// 130 host elements are joined by commas, with the comma skipped before the first one.
	for (int i = 0; i < 130; i++)
		hosts +=
		        (i ? "," : "") + std::string("{\"peer_id\":\"g") + std::to_string(i) +
		        "\",\"build\":\"1\",\"game_id\":\"x\",\"players\":0,\"max_players\":4,\"name\":\"G\","
		        "\"self\":false,\"user\":{\"id\":3,\"name\":\"o\",\"team_id\":\"\"}}";
	struct Case {
		const char *name;
		std::string answer;
		int32_t state, status, count;
	} cases[] = {
	        {"130 games give 128", response(200, "{\"data\":[" + hosts + "]}"), WEB_SUCCEEDED, 200, 128},
	        {"element without user", response(200, "{\"data\":[{\"peer_id\":\"a\",\"name\":\"b\"}]}"),
	         WEB_FAILED, kWebBadAnswer, 0},
	        {"not JSON", response(200, "<html>"), WEB_FAILED, kWebBadAnswer, 0},
	        {"gzip", response(200, gzip("{\"data\":[" + hosts + "]}"), "Content-Encoding: gzip\r\n"),
	         WEB_SUCCEEDED, 200, 128},
	        {"signed out", response(401, "{}"), WEB_FAILED, 401, 0},
	};
	PoolPtr pool = trusting_pool();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Server server([&](const Request &) { return c.answer; });
		auto list = std::make_unique<WebHostList>();
		// A count left from an earlier answer must be replaced: a success sets it to 128, and a
		// failure sets it to 0.
		list->count = 3; // left from an earlier answer
		WebHandle handle{};
		ASSERT_EQ(web_hosts_start(pool.get(), &handle, WebHost{"127.0.0.1", server.port()}, session(),
		                          WEB_HOSTS_GAME, true),
		          0);
		EXPECT_EQ(poll_until_done([&] { return web_hosts_poll(pool.get(), &handle, list.get()); }),
		          c.state);
		EXPECT_EQ(handle.status, c.status);
		EXPECT_EQ(list->count, c.count);
		if (c.state == WEB_FAILED) {
			EXPECT_EQ(std::string(handle.title), "Error [" + std::to_string(c.status) + "]");
			// A 401 asks the user to sign in again; every other failure asks them to retry later.
			EXPECT_EQ(std::string(handle.message),
			          std::string("Failed request to 127.0.0.1. ") +
			                  (c.status == 401 ? "Please try logging out and logging back in."
			                                   : "Please wait a moment and try again."));
		}
		web_release(pool.get(), &handle);
	}
}

// The stored permissions come from the answer, not from the request. The request sends all four as
// 1, while the answer's gamepad and mouse give {1, 0, 1, 0}.
TEST(WebLists, PermissionsAnswerWithoutPermissionsFails)
{
	struct Case {
		std::string answer;
		int32_t state, status;
	} cases[] = {
	        {response(200, "{\"data\":{\"permissions\":{\"gamepad\":true,\"mouse\":true}}}"),
	         WEB_SUCCEEDED, 200},
	        {response(200, "{\"data\":{}}"), WEB_FAILED, kWebBadAnswer},
	        {response(204, ""), WEB_FAILED, 204},
	};
	PoolPtr pool = trusting_pool();
	for (const Case &c : cases) {
		Server server([&](const Request &) { return c.answer; });
		WebPermissions stored{};
		WebHandle handle{};
		ASSERT_EQ(web_permissions_start(pool.get(), &handle, WebHost{"127.0.0.1", server.port()},
		                                session(), 5, WebPermissions{1, 1, 1, 1}),
		          0);
		EXPECT_EQ(poll_until_done([&] { return web_permissions_poll(pool.get(), &handle, &stored); }),
		          c.state);
		EXPECT_EQ(handle.status, c.status);
		const WebPermissions want =
		        c.state == WEB_SUCCEEDED ? WebPermissions{1, 0, 1, 0} : WebPermissions{};
		// On failure the stored permissions must stay all zero; memcmp checks every field at once.
		EXPECT_EQ(memcmp(&stored, &want, sizeof stored), 0);
		web_release(pool.get(), &handle);
	}
}

TEST(WebLists, ALongSearchIsCutAtAWholeCharacterInsideThePath)
{
	PoolPtr pool = trusting_pool();
	Server server([](const Request &) { return response(200, "{\"data\":[]}"); });
	WebHandle handle{};
	// 2000 "&" characters escape to 6000, far beyond the path buffer, so the search must be cut.
	ASSERT_EQ(web_search_start(pool.get(), &handle, WebHost{"127.0.0.1", server.port()}, session(),
	                           std::string(2000, '&').c_str()),
	          0);
	WebSearchList list{};
	EXPECT_EQ(poll_until_done([&] { return web_search_poll(pool.get(), &handle, &list); }),
	          WEB_SUCCEEDED);
	ASSERT_EQ(server.count(), 1u);
	const std::string path = server.requests()[0].path;
	EXPECT_LE(path.size(), sizeof WebRequest::path - 1);
	const std::string query = path.substr(strlen("/users?search="));
	// Every "&" becomes the three characters "%26", so a query length that is a multiple of three
	// shows that no escape was split.
	EXPECT_EQ(query.size() % 3, 0u) << query;
	EXPECT_EQ(query.substr(query.size() - 3), "%26");
	web_release(pool.get(), &handle);
}

} // namespace
