// A client instance connected to a host end scripted from the SDK's own pieces (host signalling,
// host NAT traversal, the DRU transport it finds) through the in-process service on loopback, so
// that a test can put any bytes on the media channels and read what the client sends back.
#pragma once

#include "client.h"
#include "control.h"
#include "instance.h"
#include "nat.h"
#include "service.h"
#include "signalling.h"
#include "tovrin_service.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <vector>
#include <vyr/crypto.h>
#include <vyr/lock.h>
#include <vyr/memory.h>

namespace media_test
{

using Bytes = std::vector<uint8_t>;

// A host that approves every offer in the versions offered, keeps the first transport its NAT
// search finds, and lets a test read and write control or media channels on it. It records neither
// offers nor cancels.
struct ScriptedHost {
	Tovrin *tovrin = nullptr;
	tovrin::PeerCredentials local{};
	// Guards transport, which the NAT success callback fills while the test reads it through
	// current, drop_transport and stop.
	std::mutex mutex;
	tovrin::Transport *transport = nullptr;

	tovrin::NatContext *nat() { return tovrin->nat[tovrin::kRoleHost]; }
	tovrin::SignalContext *signal() { return tovrin->signal[tovrin::kRoleHost]; }
	// Takes ownership of a string built by a signal_build_* call, sends it and frees it.
	void send(char *text)
	{
		tovrin::signal_send(signal(), text);
		VYR_Free(text);
	}
	static void connected(void *o)
	{
		tovrin::SignalConnUpdate update{2, "pc", "", "", "", 4, 0, false, nullptr, 0};
		static_cast<ScriptedHost *>(o)->send(tovrin::signal_build_conn_update(&update));
	}
	// The attempt is registered under the client's attempt id before the answer goes out, and the
	// search begins with the offer's credentials.
	static void offer(const tovrin::SignalOffer *offer, void *o)
	{
		auto *h = static_cast<ScriptedHost *>(o);
		tovrin::nat_add_attempt(h->nat(), tovrin::nat_attempt_new(offer->attempt_id, offer->from,
		                                                          tovrin::kTransportDru, &h->local));
		tovrin::PeerVersions versions = offer->versions;
		h->send(tovrin::signal_build_answer(offer->from, offer->attempt_id, true, &versions,
		                                    &h->local));
		tovrin::nat_begin_p2p(h->nat(), offer->attempt_id, 0, &offer->creds, 0);
	}
	static void candidate(const tovrin::PeerCandidate *candidate, void *o)
	{
		tovrin::nat_candidate_received(static_cast<ScriptedHost *>(o)->nat(), candidate);
	}
	static void send_candidate(const tovrin::PeerCandidate *c, void *o)
	{
		static_cast<ScriptedHost *>(o)->send(tovrin::signal_build_candex(
		        c->from, c->attempt_id, 1, c->ip, c->port, c->lan, c->from_stun, c->sync));
	}
	// The first transport is kept. Later ones are freed after the lock is released.
	static void success(tovrin::NatAttempt *, tovrin::Transport *transport, void *o)
	{
		auto *h = static_cast<ScriptedHost *>(o);
		std::unique_lock<std::mutex> lock(h->mutex);
		if (h->transport) {
			lock.unlock();
			transport->free(&transport);
			return;
		}
		h->transport = transport;
	}
	static void failure(tovrin::NatAttempt *, int32_t, void *) {}

	// NAT starts before signalling, so offers always meet a started NAT context. No offer_cancel
	// callback is set, so cancels are not counted.
	void start(const char *json)
	{
		const TovrinConfig config{0, 0, 0};
		ASSERT_EQ(TOVRIN_OK, TovrinInit(TovrinVersion(), &config, json, &tovrin));
		snprintf(local.ice_ufrag, sizeof local.ice_ufrag, "hUfrag01");
		snprintf(local.ice_pwd, sizeof local.ice_pwd, "host-ice-password-0123456789abcd");
		uint8_t key[32];
		VYR_RandomBytes(key, sizeof key);
		VYR_BytesToHex(key, sizeof key, local.fingerprint, sizeof local.fingerprint);
		tovrin::SignalCallbacks cb{};
		cb.connected = connected;
		cb.offer = offer;
		cb.candidate = candidate;
		cb.opaque = this;
		tovrin::NatCallbacks nat_cb = {send_candidate, success, failure};
		tovrin::nat_start(nat(), &nat_cb, this);
		tovrin::signal_start(signal(), "sess-alice", &cb);
	}
	// Joins signalling and NAT before freeing the kept transport, so no callback can store a new
	// one meanwhile. It returns early when start never created an instance.
	void stop()
	{
		if (!tovrin) return;
		tovrin::signal_stop_and_join(signal());
		tovrin::nat_stop_and_join(nat());
		tovrin::Transport *t = nullptr;
		{
			std::lock_guard<std::mutex> lock(mutex);
			t = transport;
			transport = nullptr;
		}
		if (t) t->free(&t);
		TovrinDestroy(&tovrin);
	}
	// Frees the path of an ended connection so that the next one is taken.
	void drop_transport()
	{
		tovrin::Transport *t = nullptr;
		{
			std::lock_guard<std::mutex> lock(mutex);
			t = transport;
			transport = nullptr;
		}
		if (t) t->free(&t);
	}
	tovrin::Transport *current()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return transport;
	}
	// One message on a channel, waiting up to 5 s for room.
	int32_t write(uint32_t channel, const Bytes &header, const Bytes &data = {})
	{
		// Holds the transport's mutex around the write, and waits up to 5000 ms for room on the
		// channel.
		tovrin::Transport *t = current();
		if (!t) return TOVRIN_NOT_RUNNING; // no path: the caller's check fails instead of crashing
		vyr::LockGuard lock(t->mutex);
		return t->write(t, channel, header.data(), static_cast<uint32_t>(header.size()),
		                data.empty() ? nullptr : data.data(), static_cast<uint32_t>(data.size()),
		                5000);
	}
	// The next control message of the type wanted (others skipped); empty after limit_ms.
	Bytes read(uint8_t wanted, int limit_ms = 5000)
	{
		// Each read waits up to 20 ms. Messages of other types and ones shorter than a header are
		// dropped. A read error other than TOVRIN_NO_DATA, or a missing transport, gives an empty
		// result.
		Bytes buffer(tovrin::kControlReadBytes);
		tovrin::Transport *t = current();
		uint64_t start = VYR_Timestamp();
		while (t && VYR_TimeDiff(start, VYR_Timestamp()) < static_cast<float>(limit_ms)) {
			uint32_t length = 0;
			int32_t status = t->read(t, tovrin::kControlChannel, buffer.data(),
			                         tovrin::kControlReadBytes, &length, 20);
			if (status == 0 && length >= tovrin::kControlHeaderBytes && buffer[12] == wanted)
				return Bytes(buffer.begin(), buffer.begin() + length);
			if (status != 0 && status != TOVRIN_NO_DATA) break;
		}
		return {};
	}
};

// A bare control header with a type and three words, for sending and for comparing.
inline Bytes control_header(uint8_t type, uint32_t a, uint32_t b, uint32_t c)
{
	Bytes bytes(tovrin::kControlHeaderBytes);
	tovrin::control_put_header(bytes.data(), type, a, b, c);
	return bytes;
}

class MediaTest : public ::testing::Test
{
      protected:
	// Same order as the connection tests: the host registers with the service before the client
	// instance exists.
	void SetUp() override
	{
		ASSERT_EQ(0, service_.status());
		snprintf(json_, sizeof json_,
		         "{\"ssHost\":\"127.0.0.1\",\"ssPort\":%u,\"ssInsecure\":true,\"stunHost4\":\"127.0."
		         "0.1\","
		         "\"stunHost6\":\"::1\",\"stunPort\":%u}",
		         service_.port(), service_.stun_port());
		host_.start(json_);
		ASSERT_TRUE(
		        tovrin_test::wait_until([&] { return tovrin_service_hosts(service_.get()) == 1; }));
		const TovrinConfig config{0, 0, 0};
		ASSERT_EQ(TOVRIN_OK, TovrinInit(TovrinVersion(), &config, json_, &client_));
	}
	void TearDown() override
	{
		TovrinDestroy(&client_);
		host_.stop();
	}
	void connect(const TovrinClientConfig *config = nullptr)
	{
		ASSERT_EQ(TOVRIN_OK, TovrinClientConnect(client_, config, "sess-bob", "alice-host"));
		ASSERT_TRUE(tovrin_test::wait_until(
		        [&] { return TovrinClientGetStatus(client_, nullptr) == TOVRIN_OK; }));
		ASSERT_TRUE(tovrin_test::wait_until([&] { return host_.current() != nullptr; }));
	}
	// Runs f on the live connection object (client lock held for reading).
	template <typename F> auto with_connection(F f)
	{
		vyr::ReadLock lock(client_->client_lock);
		return f(client_->client->connection);
	}
	bool status_is(int32_t status)
	{
		return tovrin_test::wait_until(
		        [&] { return TovrinClientGetStatus(client_, nullptr) == status; });
	}

	// Two users: the host signals as the first, and the client connects as the second to the first
	// user's peer id.
	tovrin_test::InProcessService service_{R"({"users":[
 {"name":"alice","user_id":1,"session_id":"sess-alice","peer_id":"alice-host"},
 {"name":"bob","user_id":2,"session_id":"sess-bob","peer_id":"bob-laptop"}]})",
	                                       /*insecure=*/true, /*stun=*/true};
	char json_[512] = {};
	ScriptedHost host_;
	Tovrin *client_ = nullptr;
};

} // namespace media_test
