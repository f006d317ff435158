// test-labels: integration threads
// Signalling contexts against the self-hosted service over TLS on loopback, and against a
// scripted WebSocket server for the keep-alive and connection-ending rules.
#include "certs.h"
#include "service.h"
#include "signal_support.h"
#include "signalling.h"
#include "tovrin_service.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vyr/memory.h>

using namespace tovrin;
using namespace signal_test;

namespace
{

// Seed users of the in-process service. Each session id maps to the peer id the service reports as
// sender. carol is unconfirmed and dave's host admits only alice-host, which the close-reason and
// back-off tests rely on.
const char *kSeed = R"({"users":[
 {"name":"alice","user_id":1,"session_id":"sess-alice","peer_id":"alice-host"},
 {"name":"bob","user_id":2,"session_id":"sess-bob","peer_id":"bob-laptop","external_id":"bob@x"},
 {"name":"carol","user_id":3,"session_id":"sess-carol","peer_id":"carol-pc","confirmed":false},
 {"name":"dave","user_id":4,"session_id":"sess-dave","peer_id":"dave-host","allowed_peers":["alice-host"]},
 {"name":"eve","user_id":5,"session_id":"sess-eve","peer_id":"eve-pc"}]})";

SignalTuning fast_tuning()
{
	SignalTuning t;
	// The short connect timeout keeps the unreachable-service case quick.
	t.connect_timeout_ms = 2000;
	t.backoff_initial_ms = 60000; // a test that expects no wait would hang visibly
	return t;
}

// One signalling context with its recorder, stopped and freed at scope end.
struct Peer {
	// The callbacks point at rec. ~Peer destroys ctx in its body, so this happens before rec is
	// destroyed as a member.
	Recorder rec;
	SignalContext *ctx = nullptr;
	Peer(SignalRole role, const char *host, uint16_t port, bool insecure,
	     const SignalTuning &tuning = fast_tuning())
	{
		ServiceSettings service{};
		// snprintf cuts the host to the field size and always terminates it.
		snprintf(service.host, sizeof(service.host), "%s", host);
		service.port = port;
		service.insecure = insecure ? 1 : 0;
		// The context gets its callbacks only at start, so nothing is recorded before then.
		ctx = signal_create(role, &service);
		signal_set_tuning(ctx, &tuning);
	}
	~Peer() { signal_destroy(&ctx); }
	void start(const char *session)
	{
		SignalCallbacks cb = rec.callbacks();
		signal_start(ctx, session, &cb);
	}
	bool connected(int times = 1)
	{
		// times counts connections. For example, 2 means the context connected once and then
		// reconnected.
		return rec.wait([&] { return rec.connected >= times; });
	}
	bool error(int32_t status)
	{
		// Succeeds once the status appears anywhere in errors; other statuses may be recorded as
		// well.
		return rec.wait([&] {
			return std::find(rec.errors.begin(), rec.errors.end(), status) != rec.errors.end();
		});
	}
	// ASSERT_TRUE in a void helper returns only from send, so after a failed send the test goes on
	// running.
	void send(const std::string &text) { ASSERT_TRUE(signal_send(ctx, text.c_str())); }
	SignalStats stats()
	{
		SignalStats s{};
		signal_stats(ctx, &s);
		return s;
	}
};

// Copies a string allocated by the library and frees it with VYR_Free. text must not be null,
// because building a std::string from null is undefined.
std::string take(char *text)
{
	std::string out(text);
	VYR_Free(text);
	return out;
}

const PeerVersions kVersions{1, 1, 1, 1, 1, 1, 1};
const PeerCredentials kClientCreds{"cu", "cp", "cf"};
const PeerCredentials kHostCreds{"hu", "hp", "hf"};

std::string offer(const char *to, const char *attempt)
{
	// Builds a client offer to the peer id `to`, using the fixed versions and client credentials.
	return take(signal_build_offer(to, attempt, "", &kVersions, &kClientCreds, 1));
}

std::string conn_update()
{
	SignalConnUpdate update{2, "pc", "", "", "", 20, 0, false, nullptr, 0};
	// The announcement a host sends on connecting; host() waits for the service's host count to
	// rise after it.
	return take(signal_build_conn_update(&update));
}

class ServiceSignal : public ::testing::Test
{
      protected:
	static void SetUpTestSuite()
	{
		// Certificates are made once for the suite. The environment variable points at the test
		// CA, and fixture peers connect with insecure off.
		ASSERT_TRUE(tovrin_test::certs().ok);
		setenv("TOVRIN_EXTRA_CA_FILE", tovrin_test::certs().ca.c_str(), 1);
	}
	static void TearDownTestSuite() { unsetenv("TOVRIN_EXTRA_CA_FILE"); }
	void SetUp() override
	{
		// A fresh service seeded with kSeed for each test, so no state carries over between tests.
		in_process = std::make_unique<tovrin_test::InProcessService>(kSeed);
		ASSERT_EQ(in_process->status(), 0);
		service = in_process->get();
		port = in_process->port();
	}
	void TearDown() override
	{
		// The pointer comes from in_process, so it is cleared before the service is destroyed.
		service = nullptr;
		in_process.reset();
	}
	// Name resolution is not what these tests are about: the service is reached by address.
	Peer *peer(SignalRole role) { return new Peer(role, "127.0.0.1", port, false, tuning); }
	// A host connection that announces itself on connecting.
	std::unique_ptr<Peer> host(const char *session)
	{
		std::unique_ptr<Peer> h(peer(kRoleHost));
		// The count is taken before start, so a rise proves that this host registered.
		int before = tovrin_service_hosts(service);
		SignalContext *ctx = h->ctx;
		// The hook captures ctx by value and runs on the signalling thread at every connect, so a
		// reconnecting host announces itself again.
		h->rec.on_connected = [ctx] { signal_send(ctx, conn_update().c_str()); };
		h->start(session);
		// EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that
		// returns a value.
		EXPECT_TRUE(wait_until([&] { return tovrin_service_hosts(service) > before; }));
		return h;
	}
	std::unique_ptr<Peer> client(const char *session)
	{
		std::unique_ptr<Peer> c(peer(kRoleClient));
		c->start(session);
		EXPECT_TRUE(c->connected());
		return c;
	}

	std::unique_ptr<tovrin_test::InProcessService> in_process;
	TovrinService *service = nullptr;
	uint16_t port = 0;
	SignalTuning tuning = fast_tuning(); // for the peers made after it is set
};

} // namespace

TEST_F(ServiceSignal, OfferAnswerAndCandidatesAreRelayed)
{
	// Offer from bob to alice. The service fills in the sender fields from bob's session
	// (bob-laptop, user 2, bob@x). Then an answer and a candidate go back to bob, and a candidate
	// and a cancel go forward to alice.
	auto alice = host("sess-alice");
	auto bob = client("sess-bob");
	bob->send(offer("alice-host", "att-1"));
	ASSERT_TRUE(alice->rec.wait([&] { return alice->rec.offers.size() == 1; }));
	SignalOffer o = alice->rec.offers[0];
	EXPECT_STREQ(o.from, "bob-laptop");
	EXPECT_STREQ(o.attempt_id, "att-1");
	EXPECT_STREQ(o.user_name, "bob");
	EXPECT_STREQ(o.external_id, "bob@x");
	EXPECT_EQ(o.user_id, 2u);
	EXPECT_EQ(o.is_owner, 0);
	EXPECT_STREQ(o.creds.fingerprint, "cf");

	alice->send(take(signal_build_answer("bob-laptop", "att-1", true, &kVersions, &kHostCreds)));
	alice->send(take(
	        signal_build_candex("bob-laptop", "att-1", 1, "::ffff:10.0.0.2", 21000, true, false, false)));
	ASSERT_TRUE(bob->rec.wait(
	        [&] { return bob->rec.answers.size() == 1 && bob->rec.candidates.size() == 1; }));
	EXPECT_STREQ(bob->rec.answers[0].from, "alice-host");
	EXPECT_EQ(bob->rec.answers[0].approved, 1);
	EXPECT_STREQ(bob->rec.answers[0].creds.ice_pwd, "hp");
	EXPECT_STREQ(bob->rec.candidates[0].ip, "::ffff:10.0.0.2");
	EXPECT_EQ(bob->rec.candidates[0].port, 21000);

	bob->send(take(signal_build_candex("alice-host", "att-1", 1, "10.0.0.3", 30000, false, true, false)));
	bob->send(take(signal_build_offer_cancel("alice-host", "att-1")));
	// The candidate was sent before the cancel on the same connection, so once the cancel is seen
	// the candidate must already be there.
	ASSERT_TRUE(alice->rec.wait([&] { return alice->rec.cancels.size() == 1; }));
	ASSERT_EQ(alice->rec.candidates.size(), 1u);
	EXPECT_STREQ(alice->rec.candidates[0].from, "bob-laptop");
	// bob's candex set the second flag, which arrives as from_stun.
	EXPECT_EQ(alice->rec.candidates[0].from_stun, 1);
	EXPECT_TRUE(alice->rec.errors.empty());
	EXPECT_TRUE(bob->rec.errors.empty());
}

TEST_F(ServiceSignal, SenderCannotClaimAnotherPeerId)
{
	auto alice = host("sess-alice");
	auto eve = client("sess-eve");
	std::string forged = offer("alice-host", "att-e");
	// Puts a forged "from" key before "to". The offer must still reach alice with eve's own peer
	// id and name.
	size_t at = forged.find("\"to\":");
	forged.insert(at, R"("from":"bob-laptop",)");
	eve->send(forged);
	ASSERT_TRUE(alice->rec.wait([&] { return alice->rec.offers.size() == 1; }));
	EXPECT_STREQ(alice->rec.offers[0].from, "eve-pc");
	EXPECT_STREQ(alice->rec.offers[0].user_name, "eve");
}

TEST_F(ServiceSignal, OwnerOfTheHostIsMarked)
{
	auto alice_host = host("sess-alice");
	// The owner's client uses the same session as the host, so the offer reports alice-host as
	// sender and is_owner as 1.
	auto alice_client = client("sess-alice");
	alice_client->send(offer("alice-host", "att-own"));
	ASSERT_TRUE(alice_host->rec.wait([&] { return alice_host->rec.offers.size() == 1; }));
	EXPECT_EQ(alice_host->rec.offers[0].is_owner, 1);
	EXPECT_STREQ(alice_host->rec.offers[0].from, "alice-host");
}

TEST_F(ServiceSignal, AttemptsBelongToTheConnectionThatMadeThem)
{
	auto alice = host("sess-alice");
	auto bob = client("sess-bob");
	auto eve = client("sess-eve");
	bob->send(offer("alice-host", "att-b"));
	ASSERT_TRUE(alice->rec.wait([&] { return alice->rec.offers.size() == 1; }));

	// eve may not inject candidates into bob's attempt nor cancel it
	eve->send(take(signal_build_candex("alice-host", "att-b", 1, "6.6.6.6", 1, false, false, false)));
	// eve's candidate for bob's attempt is refused as host not found, so an attempt id cannot be
	// used by another connection.
	EXPECT_TRUE(eve->error(TOVRIN_WRN_HOST_NOT_FOUND));
	// an offer of her own under bob's attempt id is her own attempt: it neither takes bob's over nor
	// is refused (refusing it would let anyone who learns an id squat it)
	auto eve2 = client("sess-eve");
	eve2->send(offer("alice-host", "att-b"));
	ASSERT_TRUE(alice->rec.wait([&] { return alice->rec.offers.size() == 2; }));
	EXPECT_STREQ(alice->rec.offers[1].from, "eve-pc");
	// the host's answer to bob reaches bob only
	alice->send(take(signal_build_answer("bob-laptop", "att-b", true, &kVersions, &kHostCreds)));
	ASSERT_TRUE(bob->rec.wait([&] { return bob->rec.answers.size() == 1; }));
	// a host cannot answer a peer that made no such attempt
	alice->send(take(signal_build_answer("carol-pc", "att-b", true, &kVersions, &kHostCreds)));
	EXPECT_TRUE(alice->error(TOVRIN_WRN_HOST_NOT_FOUND));
	EXPECT_TRUE(alice->rec.candidates.empty());
	EXPECT_EQ(alice->rec.cancels.size(), 0u);
	EXPECT_TRUE(eve->rec.answers.empty());
	EXPECT_TRUE(eve2->rec.answers.empty());
}

TEST_F(ServiceSignal, CloseReasonsFromTheService)
{
	auto dave = host("sess-dave");
	struct Case {
		const char *session;
		std::string message; // empty: none
		int32_t status;
	} cases[] = {
	        {"sess-bob", offer("nobody", "att-n"), TOVRIN_WRN_HOST_NOT_FOUND},
	        {"sess-bob", offer("dave-host", "att-d"), TOVRIN_WRN_NO_PERMISSION},
	        {"sess-bob", "{\"version\":1,\"action\":", TOVRIN_SIGNAL_INVALID_MSG},
	        {"sess-bob", R"({"version":1,"action":"conn_update","payload":{"mode":"game"}})",
	         TOVRIN_SIGNAL_INVALID_MSG},
	        {"sess-carol", "", TOVRIN_WRN_USER_UNCONFIRMED},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.message);
		// A new peer for each case, so one case's reconnection does not affect the next.
		std::unique_ptr<Peer> p(peer(kRoleClient));
		p->start(c.session);
		ASSERT_TRUE(p->connected());
		if (!c.message.empty()) p->send(c.message);
		EXPECT_TRUE(p->error(c.status));
		// an established cycle reconnects at once, without the (one-minute) back-off
		EXPECT_TRUE(wait_until([&] { return p->stats().established >= 2; }));
	}
	// the permitted peer gets through
	auto alice = client("sess-alice");
	alice->send(offer("dave-host", "att-a"));
	// alice-host is in dave's allowed_peers, so this offer is delivered.
	EXPECT_TRUE(dave->rec.wait([&] { return dave->rec.offers.size() == 1; }));
}

TEST_F(ServiceSignal, OfferTooBigToRelayEndsTheSenderNotTheHost)
{
	auto alice = host("sess-alice");
	auto bob = client("sess-bob");
	// Numbers like 1e9 come back longer when the service writes them out again: a frame that
	// fits on the way in would not fit on the way out.
	std::string pad = "\"pad\":[1e9";
	// Grows the list four characters at a time (",1e9") until the pad reaches 15000 characters.
	// The assertion below keeps the whole frame under 16384 bytes, the size that
	// OversizeFrameEndsTheCycle uses to end a cycle.
	while (pad.size() < 15000)
		pad += ",1e9";
	pad += "],";
	std::string big = offer("alice-host", "att-big");
	// The pad goes in just before the ver_data key of the built offer.
	big.insert(big.find("\"ver_data\""), pad);
	ASSERT_LT(big.size(), 16384u);
	bob->send(big);
	EXPECT_TRUE(bob->error(TOVRIN_SIGNAL_INVALID_MSG));
	// the host's connection holds and still takes offers
	ASSERT_TRUE(bob->connected(2));
	bob->send(offer("alice-host", "att-small"));
	ASSERT_TRUE(alice->rec.wait([&] { return alice->rec.offers.size() == 1; }));
	EXPECT_STREQ(alice->rec.offers[0].attempt_id, "att-small");
	EXPECT_TRUE(alice->rec.errors.empty());
	// alice's count of established connections stays 1, so her connection was never cut.
	EXPECT_EQ(alice->stats().established, 1u);
}

TEST_F(ServiceSignal, HostRoleCannotOffer)
{
	auto alice = host("sess-alice");
	auto dave = host("sess-dave");
	// dave is connected as a host, so the service refuses his offer as an invalid message.
	dave->send(offer("alice-host", "att-x"));
	EXPECT_TRUE(dave->error(TOVRIN_SIGNAL_INVALID_MSG));
	EXPECT_TRUE(alice->rec.offers.empty());
}

// The observer lambda captures nothing, so it records each (wait, next) pair in these globals
// under their own mutex.
std::vector<std::pair<uint32_t, uint32_t>> g_waits;
std::mutex g_waits_mutex;

// A session the service refuses, at the upgrade (unknown session) or after it (a host whose user
// is unconfirmed), is retried only after the growing back-off waits, never in a tight loop.
TEST_F(ServiceSignal, RefusedSessionsBackOff)
{
	struct Case {
		SignalRole role;
		const char *session;
		int32_t status;
		bool established; // refused after the WebSocket was up
	} cases[] = {
	        {kRoleClient, "sess-nobody", TOVRIN_SIGNAL_AUTH, false},
	        {kRoleHost, "sess-carol", TOVRIN_WRN_USER_UNCONFIRMED, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.session);
		SignalTuning t = fast_tuning();
		// Back-off starts at 20 ms and doubles up to the 80 ms maximum, and after three waits the
		// 400 ms long wait follows. This gives the base values 20, 40, 80 and 80, each followed by
		// 40, 80, 80 and 400.
		t.backoff_initial_ms = 20;
		t.backoff_max_ms = 80;
		t.backoff_long_ms = 400;
		t.backoff_long_after = 3;
		t.backoff_observer = [](uint32_t wait, uint32_t next) {
			std::lock_guard<std::mutex> lock(g_waits_mutex);
			g_waits.emplace_back(wait, next);
		};
		// Set before peer() so that this peer is built with the tuning.
		tuning = t;
		{
			std::lock_guard<std::mutex> lock(g_waits_mutex);
			g_waits.clear();
		}
		std::unique_ptr<Peer> p(peer(c.role));
		p->start(c.session);
		// Four errors mean four refusals, and each refusal is followed by a back-off wait.
		ASSERT_TRUE(p->rec.wait([&] { return p->rec.errors.size() >= 4; }));
		EXPECT_TRUE(wait_until([] {
			std::lock_guard<std::mutex> lock(g_waits_mutex);
			return g_waits.size() >= 4;
		}));
		SignalStats stats = p->stats();
		std::vector<int32_t> errors;
		{
			std::lock_guard<std::mutex> lock(p->rec.mutex);
			errors = p->rec.errors;
		}
		p.reset(); // the stop ends the current wait
		std::lock_guard<std::mutex> lock(g_waits_mutex);
		ASSERT_GE(g_waits.size(), 4u);
		// Each wait must lie between its base and twice its base. For example, the third wait lies
		// between 80 and 159 ms, and the value after it stays at the 80 ms maximum.
		const std::pair<uint32_t, uint32_t> bounds[] = {{20, 40}, {40, 80}, {80, 80}, {80, 400}};
		for (size_t i = 0; i < 4; i++) {
			EXPECT_GE(g_waits[i].first, bounds[i].first) << i;
			EXPECT_LT(g_waits[i].first, 2 * bounds[i].first) << i;
			EXPECT_EQ(g_waits[i].second, bounds[i].second) << i;
		}
		EXPECT_EQ(p, nullptr);
		// Only the unconfirmed host reached an established WebSocket; the unknown session was
		// refused at the upgrade.
		EXPECT_EQ(stats.established > 0, c.established);
		for (int32_t status : errors)
			EXPECT_EQ(status, c.status);
		// The next case starts only after the service has dropped every connection.
		EXPECT_TRUE(wait_until([&] { return tovrin_service_connections(service) == 0; }));
	}
}

TEST_F(ServiceSignal, ServiceAnswersPings)
{
	SignalTuning t = fast_tuning();
	// A ping every 20 ms against a 300 ms pong deadline; over 700 ms a single missing pong would
	// end the connection.
	t.ping_interval_ms = 20;
	t.pong_timeout_ms = 300;
	tuning = t;
	auto bob = client("sess-bob");
	std::this_thread::sleep_for(700ms); // several pong deadlines long: the connection must hold
	EXPECT_TRUE(bob->rec.errors.empty());
	EXPECT_EQ(bob->stats().established, 1u);
}

TEST_F(ServiceSignal, UnreachableServiceGivesConnectFailure)
{
	// Nothing is expected to listen on port 1, so the connect fails.
	Peer p(kRoleClient, "127.0.0.1", 1, false);
	p.start("sess-bob");
	EXPECT_TRUE(p.error(TOVRIN_SIGNAL_CONNECT));
}

// ---- scripted server --------------------------------------------------------------------------

class ScriptedSignal : public ::testing::Test
{
};

TEST_F(ScriptedSignal, PathCarriesSessionRoleAndVersions)
{
	std::mutex m;
	std::vector<std::string> lines;
	// Refuses every upgrade with 403 and records the request line. The peers set insecure, since
	// the script server speaks plain WebSocket.
	ScriptServer server([&](tarsk_conn *conn, int) {
		std::string line = ScriptServer::upgrade(conn, "403");
		std::lock_guard<std::mutex> lock(m);
		lines.push_back(line);
	});
	{
		Peer p(kRoleHost, "127.0.0.1", server.port(), true);
		p.start("Ab0-_.~x");
		EXPECT_TRUE(p.error(TOVRIN_SIGNAL_AUTH)); // 403 too
		Peer q(kRoleClient, "127.0.0.1", server.port(), true);
		// The session's reserved characters must be percent-encoded, as in "x%26role%3Dhost%20y",
		// so it cannot add a second role parameter.
		q.start("x&role=host y");
		EXPECT_TRUE(q.error(TOVRIN_SIGNAL_AUTH));
	}
	// the script records a line only after answering it
	auto seen = [&](const std::string &line) {
		return wait_until([&] {
			std::lock_guard<std::mutex> lock(m);
			return std::find(lines.begin(), lines.end(), line) != lines.end();
		});
	};
	EXPECT_TRUE(seen(
	        "GET /?session_id=Ab0-_.~x&role=host&version=1&build=150-47&sdk_version=327680 HTTP/1.1"));
	EXPECT_TRUE(seen(
	        "GET /?session_id=x%26role%3Dhost%20y&role=client&version=1&build=150-47&sdk_version=327680 "
	        "HTTP/1.1"));
}

TEST_F(ScriptedSignal, MissingPongsEndTheConnection)
{
	SignalTuning t = fast_tuning();
	t.ping_interval_ms = 20;
	t.pong_timeout_ms = 150;
	std::atomic<int> pings{0};
	// The script swallows pings without sending pongs. It stops once no frame with the payload
	// "ping" arrives within a second.
	ScriptServer server([&](tarsk_conn *conn, int) {
		ScriptServer::upgrade(conn);
		// read (and swallow) pings until the client gives up
		while (ScriptServer::read_until(conn, TARSK_WS_PING, 1000) == "ping")
			pings++;
	});
	Peer p(kRoleClient, "127.0.0.1", server.port(), true, t);
	p.start("s");
	EXPECT_TRUE(p.error(TOVRIN_SIGNAL_TIMEOUT));
	// Pings every 20 ms against a 150 ms deadline, so at least two pings arrive before the
	// timeout.
	EXPECT_TRUE(wait_until([&] { return pings.load() >= 2; }));
}

TEST_F(ScriptedSignal, GoingAwayReconnectsAtOnceWithoutReport)
{
	ScriptServer server([&](tarsk_conn *conn, int index) {
		ScriptServer::upgrade(conn);
		if (index == 0) {
			// The first connection is closed with code 1001. The client must reconnect without
			// recording an error.
			tarsk_ws_close(conn, 1001);
			ScriptServer::read_until(conn, TARSK_WS_CLOSE, 1000);
		} else {
			// Later connections wait for a close until stop_ is set at the end of the test, before
			// the peer is destroyed.
			while (!server.stop_ && ScriptServer::read_until(conn, TARSK_WS_CLOSE, 100).empty()) {
			}
		}
	});
	Peer p(kRoleClient, "127.0.0.1", server.port(), true);
	p.start("s");
	EXPECT_TRUE(p.connected(2));
	EXPECT_TRUE(p.rec.errors.empty());
	p.rec.on_connected = nullptr;
	server.stop_ = true;
}

TEST_F(ScriptedSignal, ForeignCloseCodeIsReported)
{
	ScriptServer server([&](tarsk_conn *conn, int index) {
		ScriptServer::upgrade(conn);
		// Code 4000 on the first connection is reported as closed. Every connection then waits up
		// to 500 ms for the client's close.
		if (index == 0) tarsk_ws_close(conn, 4000);
		ScriptServer::read_until(conn, TARSK_WS_CLOSE, 500);
	});
	Peer p(kRoleClient, "127.0.0.1", server.port(), true);
	p.start("s");
	EXPECT_TRUE(p.error(TOVRIN_SIGNAL_CLOSED));
}

TEST_F(ScriptedSignal, BadMessagesAreDroppedAndTheConnectionKept)
{
	// The one valid relay. Before it come bad JSON, version 2, ver_data 2, a candidate without its
	// fields and an unknown action, and each is dropped without an error or a reconnection.
	const char *good = R"({"version":1,"action":"candex_relay","payload":{"from":"h","attempt_id":"a",
"data":{"ver_data":1,"ip":"127.0.0.1","port":4,"lan":true,"from_stun":false,"sync":false}}})";
	std::atomic<bool> done{false};
	ScriptServer server([&](tarsk_conn *conn, int) {
		ScriptServer::upgrade(conn);
		const std::string texts[] = {
		        "{oops",
		        R"({"version":2,"action":"candex_relay","payload":{"from":"h"}})",
		        R"({"version":1,"action":"candex_relay","payload":{"from":"h","attempt_id":"a",
"data":{"ver_data":2,"ip":"127.0.0.1","port":4,"lan":true,"from_stun":false,"sync":false}}})",
		        R"({"version":1,"action":"candex_relay","payload":{"from":"h","attempt_id":"a","data":{"ver_data":1}}})",
		        R"({"version":1,"action":"what","payload":{}})",
		        good,
		};
		for (const std::string &text : texts)
			tarsk_ws_write(conn, text.data(), text.size(), TARSK_WS_TEXT);
		// Keeps the connection open until the test has finished checking.
		while (!done && ScriptServer::read_until(conn, TARSK_WS_CLOSE, 100).empty()) {
		}
	});
	Peer p(kRoleClient, "127.0.0.1", server.port(), true);
	p.start("s");
	ASSERT_TRUE(p.rec.wait([&] { return p.rec.candidates.size() == 1; }));
	EXPECT_STREQ(p.rec.candidates[0].ip, "127.0.0.1");
	EXPECT_TRUE(p.rec.errors.empty());
	EXPECT_EQ(p.stats().established, 1u);
	done = true;
}

TEST_F(ScriptedSignal, OversizeFrameEndsTheCycle)
{
	ScriptServer server([&](tarsk_conn *conn, int index) {
		ScriptServer::upgrade(conn);
		if (index == 0) {
			// A 16384-byte text frame on the first connection ends the cycle with a read error.
			std::string big(16384, 'x');
			tarsk_ws_write(conn, big.data(), big.size(), TARSK_WS_TEXT);
		}
		ScriptServer::read_until(conn, TARSK_WS_CLOSE, 500);
	});
	Peer p(kRoleClient, "127.0.0.1", server.port(), true);
	p.start("s");
	EXPECT_TRUE(p.error(TOVRIN_SIGNAL_READ));
}

TEST_F(ScriptedSignal, StopSendsWhatIsQueuedThenCloses)
{
	std::mutex m;
	std::vector<std::string> texts;
	std::string close_payload;
	ScriptServer server([&](tarsk_conn *conn, int index) {
		// Only the first connection is scripted; any later connection is closed at once.
		if (index > 0) return;
		ScriptServer::upgrade(conn);
		std::vector<char> buffer(20000);
		// At most 200 rounds with a 20 ms poll, ending at a close frame or a failed read.
		for (int i = 0; i < 200; i++) {
			if (tarsk_poll(conn, 20) != 0) continue;
			uint8_t opcode = 0;
			int32_t n = tarsk_ws_read(conn, buffer.data(), buffer.size(), &opcode, 1000);
			if (n < 0) break;
			std::lock_guard<std::mutex> lock(m);
			if (opcode == TARSK_WS_TEXT)
				texts.emplace_back(buffer.data(), static_cast<size_t>(n));
			if (opcode == TARSK_WS_CLOSE) {
				close_payload.assign(buffer.data(), static_cast<size_t>(n));
				break;
			}
		}
	});
	{
		Peer p(kRoleClient, "127.0.0.1", server.port(), true);
		p.start("s");
		ASSERT_TRUE(p.connected());
		p.send("{\"n\":1}");
		p.send("{\"n\":2}");
		// Stops right after the two sends: both queued texts must reach the server before the
		// close frame.
		signal_stop(p.ctx);
	}
	ASSERT_TRUE(wait_until([&] {
		std::lock_guard<std::mutex> lock(m);
		return !close_payload.empty();
	}));
	std::lock_guard<std::mutex> lock(m);
	EXPECT_EQ(texts, (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}"}));
	// A WebSocket close payload starts with its two-byte big-endian status code, here 1000, the
	// normal closure.
	EXPECT_EQ(close_payload, std::string("\x03\xe8", 2));
}

// A one-connection HTTP CONNECT proxy on loopback that splices bytes both ways.
class ConnectProxy
{
      public:
	ConnectProxy()
	{
		// Listens on a free loopback port and reads the chosen port back with getsockname.
		listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in in{};
		in.sin_family = AF_INET;
		in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		bind(listen_fd_, reinterpret_cast<sockaddr *>(&in), sizeof(in));
		listen(listen_fd_, 4);
		socklen_t length = sizeof(in);
		getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&in), &length);
		port_ = ntohs(in.sin_port);
		thread_ = std::thread([this] { run(); });
	}
	~ConnectProxy()
	{
		stop_ = true;
		thread_.join();
		close(listen_fd_);
	}
	uint16_t port() const { return port_; }
	std::string request()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return request_;
	}

      private:
	void run()
	{
		pollfd p{listen_fd_, POLLIN, 0};
		// Waits for a single client, polling every 20 ms so that stop_ is noticed.
		while (!stop_ && poll(&p, 1, 20) <= 0) {
		}
		if (stop_) return;
		int client = accept(listen_fd_, nullptr, nullptr);
		std::string head;
		char c;
		// Reads one byte at a time up to the blank line, so no byte of the tunnel is taken as part
		// of the header.
		while (head.find("\r\n\r\n") == std::string::npos && read(client, &c, 1) == 1)
			head.push_back(c);
		{
			std::lock_guard<std::mutex> lock(mutex_);
			// The first line of the request is kept for the test to check.
			request_ = head.substr(0, head.find("\r\n"));
		}
		int port = 0;
		sscanf(head.c_str(), "CONNECT 127.0.0.1:%d", &port);
		int upstream = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in to{};
		to.sin_family = AF_INET;
		to.sin_port = htons(static_cast<uint16_t>(port));
		to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (connect(upstream, reinterpret_cast<sockaddr *>(&to), sizeof(to)) == 0) {
			const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
			(void)!write(client, ok, sizeof(ok) - 1);
			pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
			char buffer[16384];
			while (!stop_) {
				// Copies whatever one side has to the other. End of file, a read error or a short
				// write ends both directions.
				if (poll(fds, 2, 20) <= 0) continue;
				bool closed = false;
				for (int i = 0; i < 2 && !closed; i++) {
					// POLLHUP is included so that a side which has hung up is read, returns 0 and
					// ends the splice.
					if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
					ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
					closed = n <= 0 ||
					         write(fds[1 - i].fd, buffer, static_cast<size_t>(n)) != n;
				}
				if (closed) break;
			}
		}
		close(upstream);
		close(client);
	}
	int listen_fd_ = -1;
	uint16_t port_ = 0;
	std::atomic<bool> stop_{false};
	std::thread thread_;
	std::mutex mutex_;
	std::string request_;
};

TEST_F(ServiceSignal, ProxyURLTunnelsTheConnection)
{
	ConnectProxy proxy;
	ServiceSettings service{};
	snprintf(service.host, sizeof(service.host), "127.0.0.1");
	service.port = port;
	snprintf(service.proxy, sizeof(service.proxy), "http://127.0.0.1:%u", proxy.port());
	// The host and port given here are replaced by signal_set_service before start.
	Peer p(kRoleClient, "unused", 0, false);
	signal_set_service(p.ctx, &service);
	p.start("sess-bob");
	EXPECT_TRUE(p.connected());
	// rfind with position 0 checks that the request starts with the CONNECT line for the service's
	// port.
	EXPECT_EQ(proxy.request().rfind("CONNECT 127.0.0.1:" + std::to_string(port), 0), 0u)
	        << proxy.request();
	EXPECT_TRUE(p.rec.errors.empty());
}
