// The request layer over TLS on loopback: answers and how poll reports them, what goes on the
// wire, the caps on bodies and inflation, the pool's 64 slots, documents, images and the exit-code
// report's bounded wait.
// test-labels: integration threads
#include "wait.h"
#include "web.h"
#include "web_test_server.h"

#include <vyr/crypto.h>
#include <vyr/memory.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace
{

using namespace tovrin::app;
using namespace web_test;

// Passes the address of the pool pointer to web_pool_destroy, so each test's pool is destroyed
// when the PoolPtr goes out of scope, including on an early ASSERT return.
struct PoolDeleter {
	void operator()(WebPool *pool) const { web_pool_destroy(&pool); }
};
using PoolPtr = std::unique_ptr<WebPool, PoolDeleter>;

// Creates a pool that trusts the test CA read from its certificate file, so the loopback TLS
// servers' certificates verify. Compare the pool at web_pool_create(0) further down, which is
// given no CA text.
PoolPtr trusting_pool()
{
	std::string ca = read_text(tovrin_test::certs().ca);
	return PoolPtr(web_pool_create(0, ca.data(), ca.size()));
}

// Loopback host for the given port; this address is also the name that appears in the failure
// messages.
WebHost local(uint16_t port)
{
	return WebHost{"127.0.0.1", port};
}

// Repeats web_poll through poll_until_done and returns the state that ended the wait. expected is
// the HTTP status the caller counts as success.
int32_t wait_poll(WebPool *pool, WebHandle *handle, int32_t expected)
{
	return poll_until_done([&] { return web_poll(pool, handle, expected); });
}

// Each case answers one GET with canned bytes. A status other than the expected one fails, even
// 204 when 200 was asked for, and failing answers keep their body. An oversized body, inflation
// past the cap, damaged gzip, a closed connection and a status line without a code all give
// kWebNoResponse. The message depends on the status: 401 and 403 suggest logging in again.
TEST(WebRequest, AnswersAndHowPollReportsThem)
{
	const std::string json = "{\"ok\":true}";
	// big is one byte over the body cap. bomb compresses small but inflates one byte past
	// kWebMaxInflated, so it reaches the inflation cap rather than the body cap.
	const std::string big(static_cast<size_t>(kWebMaxBody) + 1, 'x');
	const std::string bomb = gzip(std::string(static_cast<size_t>(kWebMaxInflated) + 1, '\0'));
	struct Case {
		const char *name;
		std::string answer;
		int32_t expected;
		int32_t state;
		int32_t status;
		const char *body; // null: no body
		const char *message;
	} cases[] = {
	        {"json", response(200, json), 200, WEB_SUCCEEDED, 200, "{\"ok\":true}", nullptr},
	        {"gzip json", response(200, gzip(json), "Content-Encoding: gzip\r\n"), 200, WEB_SUCCEEDED,
	         200, "{\"ok\":true}", nullptr},
	        {"chunked",
	         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n\r\n",
	         200, WEB_SUCCEEDED, 200, "{\"a\":1}", nullptr},
	        {"204 expected", "HTTP/1.1 204 No Content\r\n\r\n", 204, WEB_SUCCEEDED, 204, nullptr,
	         nullptr},
	        {"204 with length 0", response(204, ""), 204, WEB_SUCCEEDED, 204, nullptr, nullptr},
	        {"empty 200", response(200, ""), 200, WEB_SUCCEEDED, 200, nullptr, nullptr},
	        {"204 not expected", response(204, ""), 200, WEB_FAILED, 204, nullptr,
	         "Failed request to 127.0.0.1. Please wait a moment and try again."},
	        {"401", response(401, "{\"error\":\"no\"}"), 200, WEB_FAILED, 401, "{\"error\":\"no\"}",
	         "Failed request to 127.0.0.1. Please try logging out and logging back in."},
	        {"403", response(403, ""), 200, WEB_FAILED, 403, nullptr,
	         "Failed request to 127.0.0.1. Please try logging out and logging back in."},
	        {"500", response(500, "oops"), 200, WEB_FAILED, 500, "oops",
	         "Failed request to 127.0.0.1. Please wait a moment and try again."},
	        {"body over the cap", response(200, big), 200, WEB_FAILED, kWebNoResponse, nullptr,
	         "Failed request to 127.0.0.1. Please check your internet connection."},
	        {"inflates past the cap", response(200, bomb, "Content-Encoding: gzip\r\n"), 200, WEB_FAILED,
	         kWebNoResponse, nullptr,
	         "Failed request to 127.0.0.1. Please check your internet connection."},
	        {"damaged gzip", response(200, gzip(json).substr(0, 12), "Content-Encoding: gzip\r\n"), 200,
	         WEB_FAILED, kWebNoResponse, nullptr,
	         "Failed request to 127.0.0.1. Please check your internet connection."},
	        {"closed without answer", "", 200, WEB_FAILED, kWebNoResponse, nullptr,
	         "Failed request to 127.0.0.1. Please check your internet connection."},
	        {"no status code", "HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 200, WEB_FAILED, kWebNoResponse,
	         nullptr, "Failed request to 127.0.0.1. Please check your internet connection."},
	};
	PoolPtr pool = trusting_pool();
	ASSERT_TRUE(pool);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// A fresh server per case; the handler captures the case by reference to send its answer.
		Server server([&](const Request &) { return c.answer; });
		WebHandle handle{};
		ASSERT_EQ(web_start(pool.get(), &handle, "GET", local(server.port()), "/x", nullptr, nullptr,
		                    0),
		          0);
		EXPECT_EQ(wait_poll(pool.get(), &handle, c.expected), c.state);
		EXPECT_EQ(handle.status, c.status);
		// Once the outcome is collected, the handle no longer names a pool task.
		EXPECT_EQ(handle.task, 0u);
		if (c.body)
			EXPECT_EQ(std::string(handle.body ? handle.body : "(null)"), c.body);
		else
			EXPECT_EQ(handle.body, nullptr);
		if (c.message) {
			// The title is "Error [" followed by the status and "]", whatever the message.
			EXPECT_EQ(std::string(handle.title), "Error [" + std::to_string(c.status) + "]");
			EXPECT_STREQ(handle.message, c.message);
		}
		// Collected: the next poll finds nothing.
		EXPECT_EQ(web_poll(pool.get(), &handle, c.expected), WEB_IDLE);
		// web_release frees the body and clears the pointer.
		web_release(pool.get(), &handle);
		EXPECT_EQ(handle.body, nullptr);
	}
}

// Headers are given as "Name:value" lines. The layer writes "Name: value", adding a space after
// the colon, so a value that already starts with a space gets two. The value stops at the next
// colon, and a line without a colon ends the list, dropping every line after it. Content-Length is
// sent only with a body.
TEST(WebRequest, WhatGoesOnTheWire)
{
	struct Case {
		const char *name;
		const char *method;
		const char *headers;
		std::string body;
		std::vector<std::string> lines;  // each must appear as a whole line
		std::vector<std::string> absent; // none of these may appear
	} cases[] = {
	        {"bare GET",
	         "GET",
	         nullptr,
	         "",
	         {"GET /p?q=1 HTTP/1.1", "User-Agent: tarsk/0.0", "Connection: close"},
	         {"Content-Length"}},
	        {"space after the colon is kept", "GET", "X-A: b\n", "", {"X-A:  b"}, {}},
	        {"json and session",
	         "POST",
	         "Content-Type:application/json\nAuthorization: Bearer abc\n",
	         "{}",
	         {"Content-Type: application/json", "Authorization:  Bearer abc", "Content-Length: 2"},
	         {}},
	        {"value ends at the next colon", "PUT", "X-Url:http://a\n", "1", {"X-Url: http"}, {"//a"}},
	        {"a line without colon ends the list",
	         "DELETE",
	         "X-A:1\nbroken\nX-B:2\n",
	         "",
	         {"X-A: 1"},
	         {"X-B", "broken"}},
	        {"last line without line end", "HEAD", "X-C:3", "", {"HEAD /p?q=1 HTTP/1.1", "X-C: 3"}, {}},
	};
	PoolPtr pool = trusting_pool();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Server server([](const Request &) { return response(200, "ok"); });
		WebHandle handle{};
		// An empty body is passed as null with length 0.
		ASSERT_EQ(web_start(pool.get(), &handle, c.method, local(server.port()), "/p?q=1", c.headers,
		                    c.body.empty() ? nullptr : c.body.data(),
		                    static_cast<int32_t>(c.body.size())),
		          0);
		EXPECT_EQ(wait_poll(pool.get(), &handle, 200), WEB_SUCCEEDED);
		// HEAD reads no body.
		if (std::string(c.method) == "HEAD") {
			EXPECT_EQ(handle.body, nullptr);
		}
		ASSERT_EQ(server.count(), 1u);
		Request seen = server.requests()[0];
		for (const std::string &line : c.lines)
			EXPECT_NE(seen.head.find(line + "\r\n"), std::string::npos) << line << " in\n"
			                                                            << seen.head;
		for (const std::string &text : c.absent)
			EXPECT_EQ(seen.head.find(text), std::string::npos) << text << " in\n" << seen.head;
		EXPECT_EQ(seen.body, c.body);
		web_release(pool.get(), &handle);
	}
}

TEST(WebRequest, TransportFailuresGiveNoResponse)
{
	// A port where nothing listens.
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	// Binding to port 0 lets the system choose a free port. The socket is closed without ever
	// listening, so a connection to that port is refused.
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
	socklen_t len = sizeof sa;
	getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
	const uint16_t closed_port = ntohs(sa.sin_port);
	close(fd);

	Server trusted([](const Request &) { return response(200, "{}"); });
	// The case list below uses this server for a certificate issued for another name.
	Server wrong_name([](const Request &) { return response(200, "{}"); }, true);
	// Created without the test CA, so the servers' certificates come from a CA this pool does not
	// know.
	PoolPtr built_in(web_pool_create(0));
	PoolPtr pool = trusting_pool();
	ASSERT_TRUE(built_in);
	struct Case {
		const char *name;
		WebPool *pool;
		uint16_t port;
	} cases[] = {
	        {"nothing listens", pool.get(), closed_port},
	        {"certificate of an unknown CA", built_in.get(), trusted.port()},
	        {"certificate for another name", pool.get(), wrong_name.port()},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		WebHandle handle{};
		ASSERT_EQ(web_start(c.pool, &handle, "GET", local(c.port), "/", nullptr, nullptr, 0), 0);
		EXPECT_EQ(wait_poll(c.pool, &handle, 200), WEB_FAILED);
		EXPECT_EQ(handle.status, kWebNoResponse);
		// All three transport failures report kWebNoResponse with the same title and connection
		// message.
		EXPECT_STREQ(handle.title, "Error [-800]");
		EXPECT_STREQ(handle.message,
		             "Failed request to 127.0.0.1. Please check your internet connection.");
	}
}

// The callback given to web_start runs on a worker thread, not the polling thread. It receives the
// status and the body with its length. It ran once for a 404 answer with a body and not at all for
// an empty 200.
TEST(WebRequest, CallbackRunsOnTheWorkerWithTheBody)
{
	struct Seen {
		int calls = 0;
		int32_t status = 0;
		std::string body;
		std::thread::id thread;
	};
	auto callback = [](int32_t status, const char *body, int32_t length, void *opaque) {
		auto *seen = static_cast<Seen *>(opaque);
		seen->calls++;
		seen->status = status;
		seen->body.assign(body, static_cast<size_t>(length));
		seen->thread = std::this_thread::get_id();
	};
	struct Case {
		std::string answer;
		int calls;
	} cases[] = {{response(404, "gone"), 1}, {response(200, ""), 0}};
	PoolPtr pool = trusting_pool();
	for (const Case &c : cases) {
		Server server([&](const Request &) { return c.answer; });
		Seen seen;
		WebHandle handle{};
		ASSERT_EQ(web_start(pool.get(), &handle, "GET", local(server.port()), "/", nullptr, nullptr,
		                    0, callback, &seen),
		          0);
		// The returned state is ignored; only the callback's effects are checked once the request
		// has ended.
		wait_poll(pool.get(), &handle, 200);
		EXPECT_EQ(seen.calls, c.calls);
		if (c.calls) {
			EXPECT_EQ(seen.status, 404);
			EXPECT_EQ(seen.body, "gone");
			EXPECT_NE(seen.thread, std::this_thread::get_id());
		}
		web_release(pool.get(), &handle);
	}
}

// The handler blocks every request until release is set, so kWebPoolSlots requests stay running at
// the same time and fill the pool.
TEST(WebRequest, SixtyFourInFlightAndRestartingAHandle)
{
	Server server([&](const Request &r) {
		// holding counts requests that have reached the handler; wait_release blocks until release
		// becomes true.
		server.holding++;
		server.wait_release();
		return response(200, r.path);
	});
	PoolPtr pool = trusting_pool();
	std::vector<WebHandle> handles(kWebPoolSlots);
	for (uint32_t i = 0; i < kWebPoolSlots; i++) {
		std::string path = "/n" + std::to_string(i);
		ASSERT_EQ(web_start(pool.get(), &handles[i], "GET", local(server.port()), path.c_str(),
		                    nullptr, nullptr, 0),
		          0);
		EXPECT_EQ(web_poll(pool.get(), &handles[i], 200), WEB_RUNNING);
	}
	// Every slot is taken: the next start fails and leaves its handle empty.
	WebHandle extra{};
	EXPECT_EQ(web_start(pool.get(), &extra, "GET", local(server.port()), "/extra", nullptr, nullptr, 0),
	          WEB_FAILED);
	EXPECT_EQ(extra.task, 0u);
	EXPECT_EQ(web_poll(pool.get(), &extra, 200), WEB_IDLE);

	// Restarting handle 0 drops its running request (its slot frees when the request ends).
	server.release = true;
	// Handle 1 is collected first, so its slot is free. The restart of handle 0 below then has a
	// slot even while handle 0's dropped request still holds one.
	int32_t first = wait_poll(pool.get(), &handles[1], 200);
	EXPECT_EQ(first, WEB_SUCCEEDED);
	EXPECT_STREQ(handles[1].body, "/n1");
	// Starting an already running handle again replaces its request, so handle 0 ends with
	// "/again" rather than "/n0".
	ASSERT_EQ(web_start(pool.get(), &handles[0], "GET", local(server.port()), "/again", nullptr, nullptr,
	                    0),
	          0);
	for (uint32_t i = 0; i < kWebPoolSlots; i++) {
		SCOPED_TRACE(i);
		// Handle 1 was already collected, and a second poll would report WEB_IDLE, so its earlier
		// state is reused.
		int32_t state = i == 1 ? first : wait_poll(pool.get(), &handles[i], 200);
		EXPECT_EQ(state, WEB_SUCCEEDED);
		std::string want = i == 0 ? "/again" : "/n" + std::to_string(i);
		EXPECT_EQ(std::string(handles[i].body ? handles[i].body : ""), want);
		web_release(pool.get(), &handles[i]);
	}
}

// Releasing a handle in flight clears its task and sets it idle. A handle marked running but
// holding no task is set idle by its next poll. Releasing a finished handle keeps its outcome
// state.
TEST(WebRequest, AReleasedRequestNoLongerSaysRunning)
{
	Server server([&](const Request &r) {
		server.holding++;
		server.wait_release();
		return response(200, r.path);
	});
	PoolPtr pool = trusting_pool();
	WebHandle handle{};
	ASSERT_EQ(web_start(pool.get(), &handle, "GET", local(server.port()), "/held", nullptr, nullptr, 0),
	          0);
	ASSERT_EQ(handle.state, WEB_RUNNING);
	// Waiting until the handler holds the request ensures the release happens while the worker
	// waits for the answer, not before the connection exists.
	ASSERT_TRUE(tovrin_test::wait_until([&] { return server.holding.load() == 1; }));
	// Dropped while the worker still waits for the answer: the handle holds nothing in flight.
	web_release(pool.get(), &handle);
	EXPECT_EQ(handle.task, 0u);
	EXPECT_EQ(handle.state, WEB_IDLE);
	EXPECT_EQ(web_poll(pool.get(), &handle, 200), WEB_IDLE);
	// A handle that lost its task some other way is told the same by its next poll.
	WebHandle stale{};
	stale.state = WEB_RUNNING;
	EXPECT_EQ(web_poll(pool.get(), &stale, 200), WEB_IDLE);
	EXPECT_EQ(stale.state, WEB_IDLE);
	// A collected answer keeps its outcome through the release.
	server.release = true;
	ASSERT_EQ(web_start(pool.get(), &handle, "GET", local(server.port()), "/kept", nullptr, nullptr, 0),
	          0);
	ASSERT_EQ(wait_poll(pool.get(), &handle, 200), WEB_SUCCEEDED);
	web_release(pool.get(), &handle);
	EXPECT_EQ(handle.state, WEB_SUCCEEDED);
}

TEST(WebRequest, OnePoolServesTheUiAndTheMainThreadAtOnce)
{
	// The UI thread polls its lists while the main thread reports an exit code: both share the pool.
	Server server([](const Request &r) { return response(200, "{\"path\":\"" + r.path + "\"}"); });
	PoolPtr pool = trusting_pool();
	const int rounds = 20;
	// Atomic because the other thread increments it while this thread reads it after the join.
	std::atomic<int> reported{0};
	// Each report here waits up to 10000 and runs while the loop below starts and polls its own
	// requests on the same pool; the server must see 20 of each kind.
	std::thread main_thread([&] {
		for (int i = 0; i < rounds; i++)
			if (web_report_exit_code(pool.get(), local(server.port()), "a", i, 10000) ==
			    WEB_SUCCEEDED)
				reported++;
	});
	int listed = 0;
	for (int i = 0; i < rounds; i++) {
		WebHandle handle{};
		const std::string path = "/ui/" + std::to_string(i);
		ASSERT_EQ(web_start(pool.get(), &handle, "GET", local(server.port()), path.c_str(), nullptr,
		                    nullptr, 0),
		          0);
		if (wait_poll(pool.get(), &handle, 200) == WEB_SUCCEEDED &&
		    std::string(handle.body) == "{\"path\":\"" + path + "\"}")
			listed++;
		web_release(pool.get(), &handle);
	}
	main_thread.join();
	EXPECT_EQ(listed, rounds);
	EXPECT_EQ(reported.load(), rounds);
	EXPECT_EQ(server.count(), static_cast<size_t>(2 * rounds));
}

// The first tick fetches at once and stores the parsed value. Later ticks start a fetch only after
// the interval has passed. A body that does not parse fails with kWebBadAnswer, and a 503 fails
// too; in both cases the last good value is kept.
TEST(WebDocument, FetchesWhenDueAndKeepsTheLastGoodValue)
{
	std::atomic<int> answer_kind{0};
	Server server([&](const Request &) {
		switch (answer_kind.load()) {
		case 0:
			return response(200, "{\"v\":1}");
		case 1:
			return response(200, "not json");
		default:
			return response(503, "");
		}
	});
	PoolPtr pool = trusting_pool();
	WebDocument doc{};
	web_document_init(&doc, local(server.port()), kWebErrorCodesPath);
	// Times are in microseconds, so "239000ull * 1000" below is 239000 ms after the first fetch.
	// The test expects no fetch at that point but a fetch at 240001 ms.
	const uint64_t t0 = 5000000; // µs
	// Repeats web_document_tick at a fixed time until it reports a finished state; the interval
	// defaults to the normal one.
	auto tick_until_done = [&](uint64_t now, uint32_t interval = kWebDocumentIntervalMs) {
		return poll_until_done([&] { return web_document_tick(pool.get(), &doc, interval, now); });
	};
	// Reads "v" from the stored document value, showing which value is kept.
	auto kept = [&] {
		int32_t v = 0;
		VYR_JSONGetInt(VYR_JSONObjGetItem(doc.value, "v"), &v);
		return v;
	};
	EXPECT_EQ(tick_until_done(t0), WEB_SUCCEEDED);
	EXPECT_EQ(kept(), 1);
	ASSERT_EQ(server.count(), 1u);
	EXPECT_EQ(server.requests()[0].path, kWebErrorCodesPath);
	EXPECT_EQ(server.requests()[0].method, "GET");

	// Not due yet: nothing starts.
	EXPECT_EQ(web_document_tick(pool.get(), &doc, kWebDocumentIntervalMs, t0 + 239000ull * 1000),
	          WEB_IDLE);
	EXPECT_EQ(server.count(), 1u);

	answer_kind = 1;
	const uint64_t t1 = t0 + 240001ull * 1000;
	EXPECT_EQ(tick_until_done(t1), WEB_FAILED);
	EXPECT_EQ(doc.handle.status, kWebBadAnswer);
	EXPECT_EQ(kept(), 1) << "a body that does not parse keeps the old value";

	// While a downtime notice shows, the interval is shorter.
	answer_kind = 2;
	const uint64_t t2 = t1 + (kWebDowntimeNoticeIntervalMs + 1) * 1000ull;
	// At t2 the normal interval has not yet passed since t1, so this tick stays idle. The same
	// time with the shorter downtime interval, in the next line, starts a fetch.
	EXPECT_EQ(web_document_tick(pool.get(), &doc, kWebDocumentIntervalMs, t2), WEB_IDLE);
	EXPECT_EQ(tick_until_done(t2, kWebDowntimeNoticeIntervalMs), WEB_FAILED);
	EXPECT_STREQ(doc.handle.title, "Error [503]");
	EXPECT_EQ(kept(), 1);
	EXPECT_EQ(server.count(), 3u);
	// web_document_free is given the pool along with the document it releases.
	web_document_free(pool.get(), &doc);
}

// web_fetch_image returns the HTTP status and gives pixels only when the body decodes and both
// sides are at most kWebImageMaxSide. Otherwise width and height become 0, replacing their
// starting value of -1. The request goes through pool->tls and carries no Authorization header.
TEST(WebImage, SizeIsCheckedBeforeDecoding)
{
	// Encodes a w by h RGBA image, every byte 0x80, as PNG and copies the file into a string
	// before freeing it.
	auto png = [](uint32_t w, uint32_t h) {
		std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4, 0x80);
		size_t size = 0;
		uint8_t *file = VYR_CompressImage(VYR_IMAGE_PNG, rgba.data(), w, h, &size);
		std::string bytes(reinterpret_cast<char *>(file), size);
		VYR_Free(file);
		return bytes;
	};
	struct Case {
		const char *name;
		std::string answer;
		int32_t status;
		int32_t width, height; // 0: no pixels
	} cases[] = {
	        {"small png", response(200, png(3, 2)), 200, 3, 2},
	        {"widest allowed", response(200, png(kWebImageMaxSide, 1)), 200, kWebImageMaxSide, 1},
	        {"too wide", response(200, png(kWebImageMaxSide + 1, 1)), 200, 0, 0},
	        {"too tall", response(200, png(1, kWebImageMaxSide + 1)), 200, 0, 0},
	        {"not an image", response(200, "<html>"), 200, 0, 0},
	        {"missing", response(404, "png"), 404, 0, 0},
	};
	PoolPtr pool = trusting_pool();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Server server([&](const Request &) { return c.answer; });
		uint8_t *pixels = nullptr;
		int32_t w = -1, h = -1;
		char path[256];
		web_avatar_path(path, sizeof path, 24, 24, 7);
		EXPECT_EQ(web_fetch_image(pool->tls, local(server.port()), path, &pixels, &w, &h), c.status);
		EXPECT_EQ(w, c.width);
		EXPECT_EQ(h, c.height);
		EXPECT_EQ(pixels != nullptr, c.width != 0);
		if (pixels) {
			// A first byte of 0x80 shows the result holds decoded pixels, not file bytes.
			EXPECT_EQ(pixels[0], 0x80);
		}
		VYR_Free(pixels);
		ASSERT_EQ(server.count(), 1u);
		EXPECT_EQ(server.requests()[0].path, path);
		EXPECT_EQ(server.requests()[0].header("Authorization"), "") << "images carry no session";
	}
	// A header claiming a huge picture is refused without decoding it.
	std::string header = png(1, 1);
	header[16] = 0x7f; // width's high byte in IHDR
	int32_t w = 0, h = 0;
	EXPECT_EQ(web_decode_image(reinterpret_cast<const uint8_t *>(header.data()), header.size(), &w, &h),
	          nullptr);
}

// The report is a PUT to "/exit-codes" with a JSON body naming the attempt and the exit code. With
// no wait given, it ends with WEB_SUCCEEDED on an empty 200. With a wait of 200 against a server
// that never answers, it returns WEB_RUNNING and leaves the request to the pool.
TEST(WebExitCode, ReportsAndWaitsAtMostTheBound)
{
	PoolPtr pool = trusting_pool();
	{
		Server server([](const Request &) { return response(200, ""); });
		EXPECT_EQ(web_report_exit_code(pool.get(), local(server.port()), "att-1", -24000),
		          WEB_SUCCEEDED);
		ASSERT_EQ(server.count(), 1u);
		Request r = server.requests()[0];
		EXPECT_EQ(r.method, "PUT");
		EXPECT_EQ(r.path, "/exit-codes");
		EXPECT_EQ(r.header("Content-Type"), "application/json");
		EXPECT_EQ(r.body,
		          "{\"attempt_id\":\"att-1\",\"exit_code\":-24000,\"platform\":\"rpi\",\"state_str\":"
		          "\"LSC_EXIT\"}");
	}
	// A service that never answers: the report gives up after its wait and leaves the request to the
	// pool, which frees it when the connection ends.
	Server silent([&](const Request &) {
		silent.holding++;
		silent.wait_release();
		return std::string();
	});
	EXPECT_EQ(web_report_exit_code(pool.get(), local(silent.port()), "att-2", 3, 200), WEB_RUNNING);
	// The lambda returns 2 once the handler holds the request, which ends the wait.
	poll_until_done([&] { return silent.holding.load() == 1 ? 0 : 2; });
	EXPECT_EQ(silent.holding.load(), 1);
	// Letting the held handler return lets the request the pool kept and the server finish as the
	// test ends.
	silent.release = true;
}

} // namespace
