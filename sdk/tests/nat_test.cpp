// test-labels: integration threads
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dru.h"
#include "loopback.h"
#include "nat.h"
#include "stun.h"
#include "stun_server.h"
#include "udp.h"

using namespace tovrin;
using tovrin_test::wait_until;

// Declared so posix_spawn can hand this process's environment to the spawned STUN server.
extern char **environ;

namespace
{

// The host's fingerprint as 64 hex digits. TransportCreationByMode shows that a DRU transport with
// a shorter key fails with -28000.
const char *kHostKey = "7f3c9a1e5b2d4c6f8091a2b3c4d5e6f70123456789abcdef0fedcba987654321";
// Both contexts must use the same attempt id. Candidates are routed by attempt_id, and a
// successful or failed attempt is looked up and removed by it.
const char *kAttempt = "0000000a-0000000b-0000000c-0000000d-0000000e-0000000f";

// snprintf truncates each value to its fixed-size field and always terminates it. The `= {}`
// leaves every unused byte zeroed.
PeerCredentials credentials(const char *ufrag, const char *pwd, const char *fingerprint)
{
	PeerCredentials c = {};
	snprintf(c.ice_ufrag, sizeof c.ice_ufrag, "%s", ufrag);
	snprintf(c.ice_pwd, sizeof c.ice_pwd, "%s", pwd);
	snprintf(c.fingerprint, sizeof c.fingerprint, "%s", fingerprint);
	return c;
}

// Each side passes the other's credentials to nat_begin_p2p: the host receives kClient and the
// client receives kHost.
const PeerCredentials kClient = credentials("cUfrag01", "client-ice-password-0123456789ab", "");
// FailureResults checks that the client's probes name these ufrags as "hUfrag01:cUfrag01" and
// carry an integrity check keyed with this ice_pwd.
const PeerCredentials kHost = credentials("hUfrag01", "host-ice-password-0123456789abcd", kHostKey);

// The limits are cut to fractions of a second so that failures come quickly. FailureResults
// expects at least 300 ms to pass, which matches answer_timeout_ms. Tests that need a full
// connection raise progress_timeout_ms to 5000.
NatTuning short_tuning()
{
	NatTuning t;
	t.answer_timeout_ms = 300;
	t.progress_timeout_ms = 600;
	t.stun_interval_ms = 100;
	t.probe_interval_ms = 100;
	t.pacing_ms = 5;
	t.wait_ms = 10;
	t.idle_sleep_ms = 10;
	return t;
}

// Matches the three spellings of loopback that candidates use. forward relays only these, so the
// two in-process contexts probe each other only over loopback.
bool loopback_text(const char *ip)
{
	return !strcmp(ip, "::1") || !strcmp(ip, "::ffff:127.0.0.1") || !strcmp(ip, "127.0.0.1");
}

/* A free UDP port on both loopback addresses, as a starting point for binding. */
uint16_t free_port()
{
	// loopback_socket binds and reports the chosen port. Closing the socket releases the port
	// again, so the value is only a starting point: AllFiftyPortsTakenBindsASystemChosenPort shows
	// the context moving past taken ports.
	sockaddr_in6 a;
	int fd = loopback_socket(&a);
	uint16_t port = ntohs(a.sin6_port);
	close(fd);
	return port;
}

/* What one side's callbacks saw. */
struct Side {
	std::mutex mutex;
	// Every candidate the context reported, in arrival order. forward relays copies of them, so
	// the entries keep the from field the context gave them.
	std::vector<PeerCandidate> sent;
	// Number of entries in sent that forward has already relayed. It only grows.
	size_t forwarded = 0;
	// Set by on_success. The test then owns the transport and must release it with its free
	// member.
	Transport *transport = nullptr;
	// Statuses seen in these tests are 6 or negative, so 1 can mark "no result".
	int32_t failure = 1; /* 1: none yet */

	// Runs on the context's thread while the test thread polls through candidates(), hence the
	// lock.
	static void on_candidate(const PeerCandidate *c, void *opaque)
	{
		Side *s = (Side *)opaque;
		std::lock_guard<std::mutex> lock(s->mutex);
		s->sent.push_back(*c);
	}
	static void on_success(NatAttempt *, Transport *t, void *opaque)
	{
		Side *s = (Side *)opaque;
		std::lock_guard<std::mutex> lock(s->mutex);
		s->transport = t;
	}
	static void on_failure(NatAttempt *, int32_t status, void *opaque)
	{
		Side *s = (Side *)opaque;
		std::lock_guard<std::mutex> lock(s->mutex);
		s->failure = status;
	}
	// The order of the three functions follows the field order of NatCallbacks.
	NatCallbacks callbacks() { return {on_candidate, on_success, on_failure}; }

	int32_t failed()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return failure;
	}
	Transport *found()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return transport;
	}
	// Returns a copy, so callers iterate without holding the mutex while the context's thread
	// keeps appending.
	std::vector<PeerCandidate> candidates()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return sent;
	}
	/* hands the new loopback candidates to the other context as coming from `self`, this side's
	 * peer id there (never from inside a callback: the callbacks run under their own context's
	 * mutex) */
	void forward(NatContext *to, const char *self)
	{
		// Takes only the entries after `forwarded` and then advances it. This way each candidate
		// is relayed once, although wait_until calls forward on every poll. Example: with 3 sent
		// and forwarded at 1, two are relayed and forwarded becomes 3.
		std::vector<PeerCandidate> fresh;
		{
			std::lock_guard<std::mutex> lock(mutex);
			fresh.assign(sent.begin() + (long)forwarded, sent.end());
			forwarded = sent.size();
		}
		// The copies are relayed after the lock is released, so this side's mutex is never held
		// while the other context takes its own.
		for (PeerCandidate &c : fresh) {
			// The context reports candidates with from naming the peer they are meant for. The
			// receiver only accepts a from equal to the attempt's peer id, so each copy is
			// rewritten to name this side as its sender.
			snprintf(c.from, sizeof c.from, "%s", self);
			if (loopback_text(c.ip)) nat_candidate_received(to, &c);
		}
	}
};

class Nat : public ::testing::Test
{
      protected:
	// An in-process STUN server on both loopback addresses. SetUp points config at it.
	TovrinStunServer *stun = nullptr;
	NatConfig config = {};

	void SetUp() override
	{
		// Port 0 lets the system choose a port. stun_server_port reads it back for config.
		ASSERT_EQ(0, stun_server_start("127.0.0.1", "::1", 0, &stun));
		snprintf(config.stun_ipv4, sizeof config.stun_ipv4, "127.0.0.1");
		snprintf(config.stun_ipv6, sizeof config.stun_ipv6, "::1");
		config.stun_port = stun_server_port(stun);
	}
	// Runs after each test body, which has already destroyed its contexts.
	void TearDown() override { stun_server_stop(&stun); }

	// Tuning is set before nat_start, so the thread runs with these limits from its first pass.
	// The Side is handed over as the callbacks' opaque pointer, so it must outlive the context;
	// each test destroys the context before its Side leaves scope.
	NatContext *context(int32_t kind, Side &side, const NatConfig &cfg, const NatTuning &tuning)
	{
		NatContext *ctx = nat_create(kind, &cfg);
		DruTuning dru;
		dru.linger_ms = 1000;
		nat_set_tuning(ctx, &tuning, &dru);
		NatCallbacks cb = side.callbacks();
		nat_start(ctx, &cb, &side);
		return ctx;
	}
};

TEST_F(Nat, ClientAndHostFindEachOtherAndEndInATransportEach)
{
	Side client_side, host_side;
	NatTuning tuning = short_tuning();
	// Raised so that the whole exchange of candidates and probes is not cut off by the short
	// limit.
	tuning.progress_timeout_ms = 5000;
	NatContext *client = context(kNatKindClient, client_side, config, tuning);
	NatContext *host = context(kNatKindHost, host_side, config, tuning);
	// A second add with the same attempt id is refused.
	ASSERT_TRUE(nat_add_attempt(client, nat_attempt_new(kAttempt, "host-peer", kTransportDru, &kClient)));
	ASSERT_FALSE(
	        nat_add_attempt(client, nat_attempt_new(kAttempt, "host-peer", kTransportDru, &kClient)));
	ASSERT_TRUE(nat_add_attempt(host, nat_attempt_new(kAttempt, "client-peer", kTransportDru, &kHost)));
	// Both contexts start from the same port. The one that binds second finds it taken and moves
	// on to another.
	uint16_t port = free_port();
	// The host begins first with the client's credentials. Mode 0 keeps the attempt's own mode, so
	// the transport found below is DRU.
	ASSERT_EQ(0, nat_begin_p2p(host, kAttempt, port, &kClient, 0));
	ASSERT_EQ(0, nat_begin_p2p(client, kAttempt, port, &kHost, 0));

	// Each poll relays fresh candidates in both directions. The wait ends only when both sides
	// hold a transport; on timeout both statuses are printed.
	ASSERT_TRUE(wait_until(
	        [&] {
		        client_side.forward(host, "client-peer");
		        host_side.forward(client, "host-peer");
		        return client_side.found() && host_side.found();
	        },
	        10000))
	        << client_side.failed() << " " << host_side.failed();
	// A successful attempt is removed from its context.
	EXPECT_FALSE(nat_has_attempt(client, kAttempt));
	EXPECT_FALSE(nat_has_attempt(host, kAttempt));

	/* reflexive candidates: IPv4 (from STUN) or IPv6 (lan); the path may be found before both */
	bool v4 = false, v6 = false;
	// These are the client's own reports, not the rewritten copies, so from names the peer they
	// are for.
	for (const PeerCandidate &c : client_side.candidates()) {
		EXPECT_STREQ("host-peer", c.from);
		EXPECT_STREQ(kAttempt, c.attempt_id);
		// The in-process server answers an IPv4 request with the mapped form ::ffff:127.0.0.1. The
		// IPv6 address ::1 comes from lan gathering instead.
		if (!strcmp(c.ip, "::ffff:127.0.0.1") && c.from_stun && !c.sync) v4 = true;
		if (!strcmp(c.ip, "::1") && c.lan && !c.from_stun) v6 = true;
	}
	EXPECT_TRUE(v4 || v6);

	Transport *a = client_side.found(), *b = host_side.found();
	EXPECT_EQ(kTransportDru, a->mode);
	const char hello[] = "hello host", reply[] = "hello client";
	char buffer[64];
	uint32_t length = 0;
	// sizeof hello includes the terminator, so the reader can compare the buffer as a C string.
	// Read waits up to 3000 ms.
	ASSERT_EQ(0, a->write(a, 0, hello, sizeof hello, nullptr, 0, 0));
	ASSERT_EQ(0, b->read(b, 0, buffer, sizeof buffer, &length, 3000));
	EXPECT_STREQ(hello, buffer);
	// The reply uses 3 as the second argument on both write and read, and sends its bytes as data
	// with an empty header.
	ASSERT_EQ(0, b->write(b, 3, nullptr, 0, reply, sizeof reply, 0));
	ASSERT_EQ(0, a->read(a, 3, buffer, sizeof buffer, &length, 3000));
	EXPECT_STREQ(reply, buffer);
	// free also nulls the caller's pointer, as the next check shows.
	a->free(&a);
	b->free(&b);
	EXPECT_EQ(nullptr, a);
	nat_destroy(&client);
	nat_destroy(&host);
	// A side that reached success never reported a failure.
	EXPECT_EQ(1, client_side.failed());
}

/* What happens once the path is found depends on the transport mode and on the host's key. Only a
 * DRU transport answers the peer's late probes, so in the other cases the side that finds its path
 * second may instead run out of time (-6023). */
TEST_F(Nat, TransportCreationByMode)
{
	// failure holds the expected status; 1 means a transport is expected. The cases are: -5 when
	// SCTP is chosen, and -28000 for a DRU host whose key is not 64 hex digits.
	struct Case {
		const char *name;
		int32_t mode;
		const char *fingerprint;
		int32_t failure; /* 1: a transport */
	} cases[] = {
	        {"SCTP is not available", kTransportSctp, kHostKey, -5},
	        {"plain UDP", kTransportUdp, kHostKey, 1},
	        {"key not 64 hex digits", kTransportDru, "0123abcd", -28000},
	};
	for (const Case &k : cases) {
		Side sides[2];
		NatTuning tuning = short_tuning();
		tuning.progress_timeout_ms = 5000;
		NatContext *client = context(kNatKindClient, sides[0], config, tuning);
		NatContext *host = context(kNatKindHost, sides[1], config, tuning);
		PeerCredentials host_creds = kHost;
		// Only the host's fingerprint varies between cases. The client receives the same altered
		// credentials, so both sides agree on the key.
		snprintf(host_creds.fingerprint, sizeof host_creds.fingerprint, "%s", k.fingerprint);
		ASSERT_TRUE(nat_add_attempt(client,
		                            nat_attempt_new(kAttempt, "host-peer", kTransportDru, &kClient)));
		ASSERT_TRUE(nat_add_attempt(
		        host, nat_attempt_new(kAttempt, "client-peer", kTransportDru, &host_creds)));
		uint16_t port = free_port();
		/* the mode given with the answer replaces the attempt's */
		ASSERT_EQ(0, nat_begin_p2p(host, kAttempt, port, &kClient, k.mode));
		ASSERT_EQ(0, nat_begin_p2p(client, kAttempt, port, &host_creds, k.mode));
		/* the side that reaches transport creation first decides; the other may still be probing */
		auto decided = [&](Side &s) {
			// In a failing case, reaching the expected status also counts as decided. In the UDP
			// case only a transport counts.
			return s.found() || (k.failure != 1 && s.failed() == k.failure);
		};
		ASSERT_TRUE(wait_until(
		        [&] {
			        sides[0].forward(host, "client-peer");
			        sides[1].forward(client, "host-peer");
			        return decided(sides[0]) || decided(sides[1]);
		        },
		        10000))
		        << k.name << " " << sides[0].failed() << " " << sides[1].failed();
		/* joins the threads: nothing reaches the sides after this */
		nat_destroy(&client);
		// The loop stopped because at least one side decided, so first names a side that did.
		// After nat_destroy the sides no longer change, so re-evaluating decided gives the same
		// answer.
		nat_destroy(&host);
		int first = decided(sides[0]) ? 0 : 1;
		Transport *transports[2] = {sides[0].found(), sides[1].found()};
		for (int i = 0; i < 2; i++) {
			int32_t failed = sides[i].failed();
			// A transport is allowed only in the UDP case. A side without one may still have no
			// result, the case's status, or -6023 if it ran out of time while probing.
			EXPECT_TRUE(transports[i] ? k.failure == 1
			                          : (failed == 1 || failed == k.failure || failed == -6023))
			        << k.name << " side " << i << " " << failed;
		}
		if (k.failure == 1) {
			Transport *t = transports[first];
			ASSERT_NE(nullptr, t) << k.name;
			EXPECT_EQ(kTransportUdp, t->mode);
			const char text[] = "plain datagram";
			char got[64] = {};
			uint32_t length;
			// Reading from the plain UDP transport returns -5, even with a timeout of 0.
			EXPECT_EQ(-5, t->read(t, 0, got, sizeof got, &length, 0));
			Transport *other = transports[1 - first];
			if (other) {
				/* no framing: header and data arrive back to back in one datagram */
				ASSERT_EQ(0, t->write(t, 0, text, 5, text + 5, sizeof text - 5, 0));
				/* late STUN answers may still be on their way on the same socket */
				int n;
				// Datagrams that look like STUN are skipped, so n ends as the first other
				// datagram, or a timeout. Here the 5-byte header and the 10 remaining bytes arrive
				// as one 15-byte datagram.
				do
					n = loopback_recv(other->fd, got, sizeof got, 2000);
				while (n > 0 && stun_looks_like((const uint8_t *)got, (uint32_t)n));
				EXPECT_EQ((int)sizeof text, n);
				EXPECT_STREQ(text, got);
			}
		} else {
			EXPECT_EQ(k.failure, sides[first].failed()) << k.name;
		}
		// The contexts are already destroyed. Each transport is freed separately here.
		for (Transport *t : transports)
			if (t) t->free(&t);
	}
}

/* Each way an attempt fails, with the limits shortened. */
TEST_F(Nat, FailureResults)
{
	// Never answers. It stands in as the STUN server for the no_stun config and as the peer's
	// candidate, so every unanswered probe lands here.
	sockaddr_in6 silent_address;
	int silent = loopback_socket(&silent_address);
	// Both STUN addresses lead to the silent socket, so gathering through STUN can never succeed.
	NatConfig no_stun = config;
	no_stun.stun_port = ntohs(silent_address.sin6_port);
	snprintf(no_stun.stun_ipv4, sizeof no_stun.stun_ipv4, "::1"); /* only the silent socket */

	// begin calls nat_begin_p2p. stun_works selects the working config. give_candidate feeds one
	// peer candidate pointing at the silent socket.
	struct Case {
		const char *name;
		int32_t expected;
		bool begin;
		bool stun_works;
		bool give_candidate;
	} cases[] = {
	        {"host never answers", 6, false, true, false},
	        {"no STUN answer", -6024, true, false, false},
	        {"no candidate from the peer", -6033, true, true, false},
	        {"no probe answered", -6023, true, true, true},
	};
	for (const Case &k : cases) {
		Side side;
		NatContext *ctx =
		        context(kNatKindClient, side, k.stun_works ? config : no_stun, short_tuning());
		ASSERT_TRUE(nat_add_attempt(ctx,
		                            nat_attempt_new(kAttempt, "host-peer", kTransportDru, &kClient)));
		auto start = std::chrono::steady_clock::now();
		// Without this call the attempt never gets its answer and ends with status 6.
		if (k.begin) {
			ASSERT_EQ(0, nat_begin_p2p(ctx, kAttempt, free_port(), &kHost, 0));
		}
		if (k.give_candidate) {
			PeerCandidate c = {};
			snprintf(c.from, sizeof c.from, "host-peer");
			snprintf(c.attempt_id, sizeof c.attempt_id, "%s", kAttempt);
			snprintf(c.ip, sizeof c.ip, "::1");
			c.port = ntohs(silent_address.sin6_port);
			c.lan = 1;
			nat_candidate_received(ctx, &c);
		}
		// Waits for the first result. The fixed limits in short_tuning decide which failure comes
		// first.
		ASSERT_TRUE(wait_until([&] { return side.failed() != 1; }, 5000)) << k.name;
		EXPECT_EQ(k.expected, side.failed()) << k.name;
		// 300 ms is the smallest limit, answer_timeout_ms, so no failure may come before it.
		EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300)) << k.name;
		EXPECT_EQ(nullptr, side.found());
		// A failed attempt is removed just like a successful one.
		EXPECT_FALSE(nat_has_attempt(ctx, kAttempt));
		nat_destroy(&ctx);
	}
	/* the probes that went unanswered were authenticated with the host's password */
	uint8_t datagram[1500];
	sockaddr_in6 from;
	int probes = 0;
	int n;
	// A timeout of 0 drains only what is already queued. Binding requests from the no-STUN case
	// carry no USERNAME, so they are skipped.
	while ((n = loopback_recv(silent, datagram, sizeof datagram, 0, &from)) > 0) {
		StunMessage m;
		StunAttribute user;
		if (!stun_parse(datagram, (uint32_t)n, &m) || !stun_find(&m, kStunUsername, &user)) continue;
		// USERNAME is the remote ufrag followed by the local one.
		EXPECT_EQ("hUfrag01:cUfrag01", std::string((const char *)user.value, user.length));
		EXPECT_TRUE(stun_check_integrity(&m, kHost.ice_pwd, strlen(kHost.ice_pwd)));
		EXPECT_TRUE(stun_check_fingerprint(&m));
		probes++;
	}
	// More than one probe shows they are repeated every probe_interval_ms, not sent once.
	EXPECT_GT(probes, 1);
	close(silent);
}

// Runs in a child process, so using up every file descriptor does not affect the other tests.
TEST(NatPorts, NoPortAtAllGives6112)
{
#ifdef TOVRIN_EMULATOR
	GTEST_FLAG_SET(death_test_style, "fast"); // re-executing the binary would bypass the emulator
#else
	// threadsafe starts the test binary again for the child, which is safer when threads exist.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
	// In the child: the context gets no config and no thread. open on /dev/null is repeated until
	// it fails, so no descriptor is left for a socket. nat_begin_p2p must then report -6112, and
	// _exit turns that into exit code 0.
	EXPECT_EXIT(
	        {
		        NatContext *ctx = nat_create(kNatKindClient, nullptr);
		        nat_add_attempt(ctx, nat_attempt_new(kAttempt, "peer", kTransportDru, &kClient));
		        while (open("/dev/null", O_RDONLY) >= 0) {
		        }
		        int32_t status = nat_begin_p2p(ctx, kAttempt, 40000, &kHost, 0);
		        _exit(status == -6112 ? 0 : 1);
	        },
	        ::testing::ExitedWithCode(0), "");
}

TEST_F(Nat, AllFiftyPortsTakenBindsASystemChosenPort)
{
	uint16_t base = 0;
	std::vector<int> held;
	// Up to 20 tries to hold 50 consecutive ports. Each try picks a base between 20000 and 39999
	// from a free port modulo 20000. Any failed bind releases what was held and starts over with a
	// new base.
	for (int tries = 0; tries < 20 && held.size() < 50; tries++) {
		for (int fd : held)
			close(fd);
		held.clear();
		base = (uint16_t)(20000 + (free_port() % 20000));
		for (int i = 0; i < 50; i++) {
			// With IPV6_V6ONLY off and the wildcard address, each socket takes its port for IPv4
			// and IPv6 alike.
			int fd = socket(AF_INET6, SOCK_DGRAM, 0);
			int off = 0;
			setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
			sockaddr_in6 any = {};
			any.sin6_family = AF_INET6;
			any.sin6_port = htons((uint16_t)(base + i));
			if (bind(fd, (sockaddr *)&any, sizeof any) != 0) {
				close(fd);
				break;
			}
			held.push_back(fd);
		}
	}
	ASSERT_EQ(50u, held.size());
	Side side;
	NatContext *ctx = context(kNatKindClient, side, config, short_tuning());
	ASSERT_TRUE(nat_add_attempt(ctx, nat_attempt_new(kAttempt, "host-peer", kTransportDru, &kClient)));
	// The context is told to start at base, where every one of the next 50 ports is taken.
	ASSERT_EQ(0, nat_begin_p2p(ctx, kAttempt, base, &kHost, 0));
	// A ::1 candidate appears only after the attempt's socket is bound.
	ASSERT_TRUE(wait_until(
	        [&] {
		        for (const PeerCandidate &c : side.candidates())
			        if (!strcmp(c.ip, "::1")) return true;
		        return false;
	        },
	        3000));
	for (const PeerCandidate &c : side.candidates()) {
		// The bound port lies outside the held range and is nonzero, so the system chose it.
		EXPECT_TRUE(c.port < base || c.port >= base + 50) << c.ip << " " << c.port;
		EXPECT_GT(c.port, 0);
	}
	nat_destroy(&ctx);
	for (int fd : held)
		close(fd);
}

/* Probes arriving at the attempt's socket: only authentic ones of at least 52 bytes are answered,
 * and the answers come in arrival order, so the first answer tells which probe was taken. */
TEST_F(Nat, AnswersOnlyAuthenticProbes)
{
	Side side;
	// A host context: its attempt uses kHost, and the client's credentials arrive with the answer.
	NatContext *ctx = context(kNatKindHost, side, config, short_tuning());
	ASSERT_TRUE(nat_add_attempt(ctx, nat_attempt_new(kAttempt, "client-peer", kTransportDru, &kHost)));
	uint16_t port = free_port();
	ASSERT_EQ(0, nat_begin_p2p(ctx, kAttempt, port, &kClient, 0));
	ASSERT_TRUE(wait_until([&] { return !side.candidates().empty(); }, 3000));
	// The port reported with the first candidate is where the attempt's socket listens on ::1.
	uint16_t bound = (uint16_t)side.candidates().front().port;
	sockaddr_in6 target, me;
	udp_parse_address("::1", bound, &target);
	int fd = loopback_socket(&me);

	// This 40-byte request is below the 52-byte minimum stated above, so it must go unanswered
	// even though it is well formed.
	uint8_t short_request[40] = {0x00, 0x01, 0x00, 0x14, 0x21, 0x12, 0xA4, 0x42, 1};
	short_request[23] = 8; /* an attribute of 16 bytes: a well-formed 40-byte request */
	uint8_t wrong[300], good[300];
	// The transaction ids differ in their first byte, so the answer shows which of the probes it
	// belongs to.
	uint8_t id_wrong[12] = {2}, id_good[12] = {3};
	// Same usernames as the good probe but a different password, so only the integrity check can
	// reject it.
	uint32_t n_wrong =
	        stun_build_probe(wrong, sizeof wrong, id_wrong, "hUfrag01", "cUfrag01", "not-the-password");
	uint32_t n_good = stun_build_probe(good, sizeof good, id_good, "hUfrag01", "cUfrag01", kHost.ice_pwd);
	// Sent in this order: the first answer received must belong to the good probe, as both
	// rejected probes come before it.
	ASSERT_TRUE(loopback_send(fd, short_request, sizeof short_request, target));
	ASSERT_TRUE(loopback_send(fd, wrong, n_wrong, target));
	ASSERT_TRUE(loopback_send(fd, good, n_good, target));
	uint8_t answer[300];
	int n = loopback_recv(fd, answer, sizeof answer, 3000);
	ASSERT_GT(n, 0);
	StunMessage m;
	ASSERT_TRUE(stun_parse(answer, (uint32_t)n, &m));
	EXPECT_EQ(kStunBindingSuccess, m.type);
	EXPECT_EQ(0, memcmp(m.transaction, id_good, 12));
	EXPECT_TRUE(stun_check_integrity(&m, kHost.ice_pwd, strlen(kHost.ice_pwd)));
	EXPECT_TRUE(stun_check_fingerprint(&m));
	StunAttribute attr;
	sockaddr_in6 mapped;
	// The answer's first attribute is the XOR-encoded address of the sender. Its port must be the
	// test socket's own.
	ASSERT_TRUE(stun_attribute_at(&m, 0, &attr));
	ASSERT_TRUE(stun_decode_xor_address(&m, &attr, &mapped));
	EXPECT_EQ(me.sin6_port, mapped.sin6_port);
	close(fd);
	nat_destroy(&ctx);
}

// The thread plans a pass under the mutex and paces its sends after releasing it, so a candidate
// from the signalling thread is taken at once, not after the pass. Old behaviour for comparison:
// the call waited for every remaining paced send of the pass (here seconds).
TEST_F(Nat, CandidateDeliveryDoesNotWaitBehindThePacing)
{
	// With 6 sinks, one pass has at least 5 gaps of 400 ms, which is 2 s or more still due after
	// the first probe.
	constexpr uint32_t kPacingMs = 400;
	constexpr int kSinks = 6;
	Side side;
	NatTuning tuning = short_tuning();
	tuning.pacing_ms = kPacingMs;
	// Every timer is at 120 s, so no timeout or repeat interferes with the measurement.
	tuning.answer_timeout_ms = 120000;
	tuning.progress_timeout_ms = 120000;
	tuning.stun_interval_ms = 120000; // one round of sends per candidate is enough
	tuning.probe_interval_ms = 120000;
	tuning.gather_lan = false;
	NatContext *ctx = context(kNatKindClient, side, config, tuning);
	ASSERT_TRUE(nat_add_attempt(ctx, nat_attempt_new(kAttempt, "host-peer", kTransportDru, &kClient)));

	// Sockets that take the probes; the last one is announced only mid-pass.
	int sinks[kSinks + 1];
	// The extra entry at index kSinks is the socket announced only after the pass has begun.
	sockaddr_in6 where[kSinks + 1];
	for (int i = 0; i <= kSinks; i++)
		sinks[i] = loopback_socket(&where[i]);
	auto lan_candidate = [&](int i) {
		PeerCandidate c = {};
		snprintf(c.from, sizeof c.from, "host-peer");
		snprintf(c.attempt_id, sizeof c.attempt_id, "%s", kAttempt);
		snprintf(c.ip, sizeof c.ip, "::1");
		c.port = ntohs(where[i].sin6_port);
		c.lan = 1;
		return c;
	};
	// Known before the answer, so that the first pass of the answered attempt plans all of them.
	for (int i = 0; i < kSinks; i++) {
		// Fed before nat_begin_p2p, while the context's thread is already running.
		PeerCandidate c = lan_candidate(i);
		nat_candidate_received(ctx, &c);
	}
	ASSERT_EQ(0, nat_begin_p2p(ctx, kAttempt, free_port(), &kHost, 0));

	// The first probe is out: the rest of the pass (at least kSinks - 1 paced sends) is still due.
	auto probed = [&](int i) {
		char buffer[1500];
		return loopback_recv(sinks[i], buffer, sizeof buffer, 0) > 0;
	};
	ASSERT_TRUE(wait_until(
	        [&] {
		        for (int i = 0; i < kSinks; i++)
			        if (probed(i)) return true;
		        return false;
	        },
	        20000));
	PeerCandidate late = lan_candidate(kSinks);
	auto before = std::chrono::steady_clock::now();
	// Only the call itself is timed. It must return in less than one pacing gap.
	nat_candidate_received(ctx, &late);
	auto took = std::chrono::steady_clock::now() - before;
	EXPECT_LT(took, std::chrono::milliseconds(kPacingMs));

	// and it was taken: a later pass probes it
	EXPECT_TRUE(wait_until([&] { return probed(kSinks); }, 30000));
	// Nothing failed, since all limits are far away.
	EXPECT_EQ(1, side.failed());
	nat_destroy(&ctx);
	for (int fd : sinks)
		close(fd);
}

// No thread is started, so the attempt's fields change only through these calls.
TEST(NatCandidates, ThirtyThirdCandidateRepeatsAndOtherSendersAreIgnored)
{
	NatContext *ctx = nat_create(kNatKindClient, nullptr);
	NatAttempt *attempt = nat_attempt_new(kAttempt, "host-peer", kTransportDru, &kClient);
	ASSERT_TRUE(nat_add_attempt(ctx, attempt));
	/* the thread is not started: the attempt can be looked at directly */
	for (int i = 0; i < 40; i++) {
		// A candidate without sync counts as a plain candidate.
		PeerCandidate c = {};
		snprintf(c.from, sizeof c.from, "host-peer");
		snprintf(c.attempt_id, sizeof c.attempt_id, "%s", kAttempt);
		snprintf(c.ip, sizeof c.ip, "::1");
		// The ports run from 10000 to 10035, then 10000 to 10003 again, for 40 calls in all. Only
		// 32 are stored: slot 31 holds 10031, so the first 32 are kept and the remaining 8 are
		// dropped.
		c.port = 10000 + (i % 36);
		nat_candidate_received(ctx, &c);
	}
	EXPECT_EQ(32u, attempt->candidate_count);
	EXPECT_EQ(10031, attempt->candidates[31].port);
	EXPECT_TRUE(attempt->candidate_received);
	EXPECT_FALSE(attempt->sync_received);
	PeerCandidate sync = {};
	snprintf(sync.from, sizeof sync.from, "host-peer");
	snprintf(sync.attempt_id, sizeof sync.attempt_id, "%s", kAttempt);
	// A sync candidate without an address still sets sync_received.
	sync.sync = 1;
	nat_candidate_received(ctx, &sync);
	EXPECT_TRUE(attempt->sync_received);

	/* another peer that names the attempt adds nothing, not even progress */
	NatAttempt *other = nat_attempt_new("attempt-2", "host-peer", kTransportDru, &kClient);
	// A second attempt for the same peer, to check that from must match the peer id exactly.
	ASSERT_TRUE(nat_add_attempt(ctx, other));
	// The senders are: empty, another peer, one that extends the peer id, and one that is a prefix
	// of it. None matches "host-peer" exactly.
	for (const char *sender : {"", "client-peer", "host-peer2", "host-pee"}) {
		PeerCandidate forged = {};
		snprintf(forged.from, sizeof forged.from, "%s", sender);
		snprintf(forged.attempt_id, sizeof forged.attempt_id, "attempt-2");
		snprintf(forged.ip, sizeof forged.ip, "::1");
		forged.port = 20000;
		nat_candidate_received(ctx, &forged);
		// Each sender also tries a sync, which must not set sync_received either.
		forged.sync = 1;
		nat_candidate_received(ctx, &forged);
	}
	EXPECT_EQ(0u, other->candidate_count);
	EXPECT_FALSE(other->candidate_received);
	EXPECT_FALSE(other->sync_received);
	nat_destroy(&ctx);
}

// Only 10/8, 172.16/12 and 192.168/16 count as lan. The cases probe both edges of 172.16/12 and
// the neighbour of 192.168. Loopback, public, IPv6 and unparsable text all give false.
TEST(NatCandidates, OnlyPrivateIPv4RangesAreLan)
{
	struct Case {
		const char *ip;
		bool lan;
	} cases[] = {{"10.0.0.1", true},       {"10.255.255.255", true}, {"172.16.0.1", true},
	             {"172.31.255.254", true}, {"172.32.0.1", false},    {"172.15.255.255", false},
	             {"192.168.1.1", true},    {"192.169.0.1", false},   {"127.0.0.1", false},
	             {"8.8.8.8", false},       {"::1", false},           {"not an address", false}};
	for (const Case &c : cases)
		EXPECT_EQ(c.lan, nat_private_ipv4(c.ip)) << c.ip;
}

/* coturn, a STUN server we did not write, answers our binding requests and our fingerprints. */
TEST(NatCoturn, ReflexiveCandidatesFromAnIndependentServer)
{
	const char *binary = "/usr/bin/turnserver";
	// The test is skipped when the binary is missing.
	if (access(binary, X_OK) != 0) GTEST_SKIP() << "coturn is not installed";
	// mkdtemp replaces the XXXXXX. The server's database and pid file go into this directory and
	// are removed at the end.
	char dir[] = "/tmp/coturnXXXXXX";
	ASSERT_NE(nullptr, mkdtemp(dir));
	std::string db = std::string(dir) + "/turndb", pid = std::string(dir) + "/pid";
	std::string port = std::to_string(free_port());
	// The server listens on both loopback addresses at a port that was free a moment ago, with
	// TLS, DTLS and its CLI turned off.
	const char *argv[] = {binary,      "-n",       "-S",           "-L",         "127.0.0.1",
	                      "-L",        "::1",      "-p",           port.c_str(), "--no-tls",
	                      "--no-dtls", "--no-cli", "--no-rfc5780", "-l",         "stdout",
	                      "--db",      db.c_str(), "--pidfile",    pid.c_str(),  nullptr};
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	// The server's stdout and stderr go to /dev/null.
	posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
	pid_t child;
	ASSERT_EQ(0, posix_spawn(&child, binary, &actions, nullptr, (char *const *)argv, environ));
	posix_spawn_file_actions_destroy(&actions);

	/* a request with FINGERPRINT gets an answer with one */
	sockaddr_in6 me, server;
	// The exchange below uses plain STUN calls, without a NAT context.
	int fd = loopback_socket(&me, true);
	udp_parse_address("127.0.0.1", (uint16_t)atoi(port.c_str()), &server);
	uint8_t request[64], answer[1500];
	uint8_t id[12] = {0xAB, 1, 2, 3};
	StunWriter w;
	// A binding request carrying only FINGERPRINT.
	stun_begin(&w, request, sizeof request, kStunBindingRequest, id);
	stun_add_fingerprint(&w);
	int n = -1;
	// coturn may take several seconds to start on a loaded machine: ask for up to 20 s.
	for (int i = 0; i < 200 && n <= 0; i++) {
		// Requests are resent every 100 ms, up to 200 times, so the server may take up to 20 s to
		// start.
		loopback_send(fd, request, w.size, server);
		n = loopback_recv(fd, answer, sizeof answer, 100);
	}
	ASSERT_GT(n, 0) << "coturn did not answer";
	StunMessage m;
	ASSERT_TRUE(stun_parse(answer, (uint32_t)n, &m));
	EXPECT_EQ(kStunBindingSuccess, m.type);
	EXPECT_EQ(0, memcmp(m.transaction, id, 12));
	EXPECT_TRUE(stun_check_fingerprint(&m));
	StunAttribute attr;
	sockaddr_in6 mapped;
	ASSERT_TRUE(stun_find(&m, kStunXorMappedAddress, &attr));
	ASSERT_TRUE(stun_decode_xor_address(&m, &attr, &mapped));
	EXPECT_EQ(me.sin6_port, mapped.sin6_port);
	// On loopback there is no translation, so the mapped address equals the socket's own address.
	EXPECT_EQ(0, memcmp(&me.sin6_addr, &mapped.sin6_addr, 16));
	close(fd);

	/* the NAT context learns both reflexive addresses from it */
	NatConfig cfg = {};
	// This time the context is pointed at the turnserver instead of the in-process server. No DRU
	// tuning is passed.
	snprintf(cfg.stun_ipv4, sizeof cfg.stun_ipv4, "127.0.0.1");
	snprintf(cfg.stun_ipv6, sizeof cfg.stun_ipv6, "::1");
	cfg.stun_port = (uint16_t)atoi(port.c_str());
	Side side;
	NatContext *ctx = nat_create(kNatKindClient, &cfg);
	NatTuning tuning = short_tuning();
	tuning.progress_timeout_ms = 5000;
	nat_set_tuning(ctx, &tuning, nullptr);
	NatCallbacks cb = side.callbacks();
	nat_start(ctx, &cb, &side);
	ASSERT_TRUE(nat_add_attempt(ctx, nat_attempt_new(kAttempt, "host-peer", kTransportDru, &kClient)));
	ASSERT_EQ(0, nat_begin_p2p(ctx, kAttempt, free_port(), &kHost, 0));
	int32_t v4_port = 0, v6_port = 0;
	EXPECT_TRUE(wait_until(
	        [&] {
		        for (const PeerCandidate &c : side.candidates()) {
			        // The IPv4 address comes from STUN, the IPv6 one from lan gathering.
			        if (!strcmp(c.ip, "::ffff:127.0.0.1") && c.from_stun) v4_port = c.port;
			        if (!strcmp(c.ip, "::1") && c.lan) v6_port = c.port;
		        }
		        return v4_port && v6_port;
	        },
	        5000));
	// Equal ports show that both address families are served by the same local port of the
	// attempt.
	EXPECT_EQ(v4_port, v6_port);
	nat_destroy(&ctx);

	// SIGTERM stops the server, and waitpid reaps it before its files are deleted.
	kill(child, SIGTERM);
	int status;
	waitpid(child, &status, 0);
	unlink(db.c_str());
	unlink(pid.c_str());
	rmdir(dir);
}

} // namespace
