// NAT traversal: attempts, the dual-stack socket, STUN server requests, candidates, probes and the
// transport handed over once a probe is answered.
//
// Probes are authenticated both ways: a request is answered (and its sender taken as a candidate)
// only when its USERNAME names our ufrag and its MESSAGE-INTEGRITY verifies with our ice_pwd; a
// path is taken only from an answer that verifies with the peer's ice_pwd.
//
// A pass of the thread decides what to send under the context mutex and sends it after releasing
// it, so the pacing between datagrams never keeps the signalling thread from delivering a
// candidate. Each planned datagram is checked against its attempt again when it is sent: the
// attempt may have ended (and its socket closed) in between.
#include "nat.h"

#include "dru.h"
#include "log.h"
#include "stun.h"
#include "udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>
#include <vyr/containers.h>
#include <vyr/crypto.h>
#include <vyr/lock.h>
#include <vyr/memory.h>
#include <vyr/thread.h>

namespace tovrin
{

namespace
{

constexpr uint8_t kTxStunServer = 1;
constexpr uint8_t kTxPathProbe = 2;
constexpr uint8_t kStateFinished = 16;
constexpr int kDefaultTtl = 128;
constexpr int kSyncTtl = 4;
constexpr uint32_t kMaxSockets = 20;
constexpr uint32_t kMaxAttemptsPerPass = 256;
constexpr uint32_t kReceiveSize = 3000;
constexpr uint32_t kMinAnswerable = 52;
constexpr uint32_t kDatagramBytes = 1500;

// Takes the four address bytes in network order: 10/8, 192.168/16, and 172.x when the high nibble
// of x is 1 (172.16 through 172.31). For example 172.20 gives 20 & 0xF0 = 16, which is private;
// 172.32 gives 32, which is not.
bool private_v4(const uint8_t *a)
{
	return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

// Converts a timestamp difference to milliseconds by dividing by 1000, so 1,500,000 ticks give
// 1500. Returns 0 when now is not later than earlier, so a clock that steps back never yields a
// huge value.
uint64_t elapsed_ms(uint64_t earlier, uint64_t now)
{
	return now > earlier ? (now - earlier) / 1000 : 0;
}

// A datagram decided on under the mutex and sent after it is released.
struct PlannedSend {
	char attempt_id[kAttemptIDBytes];
	int fd; // the attempt's socket when planned; a different one means the attempt is gone
	sockaddr_in6 to;
	int ttl;
	int32_t sync_candidate; // the candidate to announce as sync once the probe is out, or -1
	uint32_t size;
	uint8_t data[kDatagramBytes];
};

} // namespace

// Shared by the signalling side and the context's thread; everything but the atomics and the
// thread-owned fields is read or written under mutex.
struct NatContext {
	VYR_Mutex *mutex;
	VYR_Hash *attempts;
	int32_t kind;
	std::atomic<bool> stop;
	std::atomic<int32_t> running;
	VYR_Thread *thread;
	uint64_t last_send; // the thread's own
	NatCallbacks callbacks;
	void *opaque;
	NatConfig config;
	NatTuning tuning;
	DruTuning dru_tuning;
	// Receive and answer buffers are used only by the thread while it holds the mutex.
	uint8_t receive[kReceiveSize];
	uint8_t out[kDatagramBytes];
	std::vector<PlannedSend> planned; // reused from pass to pass
	// Number of valid entries in planned for the current pass; send_planned resets it to 0.
	uint32_t planned_count;
};

namespace
{

// Announces an address to the attempt's peer through the owner's callback and does nothing without
// one. It runs with the context mutex held, and over-long strings are truncated by snprintf.
void send_candidate(NatContext *ctx, NatAttempt *a, const char *ip, int32_t port, bool lan, bool from_stun,
                    bool sync)
{
	if (!ctx->callbacks.send_candidate) return;
	PeerCandidate c = {};
	snprintf(c.from, sizeof c.from, "%s", a->peer_id);
	snprintf(c.attempt_id, sizeof c.attempt_id, "%s", a->attempt_id);
	snprintf(c.ip, sizeof c.ip, "%s", ip);
	c.port = port;
	c.lan = lan;
	c.from_stun = from_stun;
	c.sync = sync;
	ctx->callbacks.send_candidate(&c, ctx->opaque);
}

// Sets both the IPv6 hop limit and the IPv4 TTL because the dual-stack socket sends both families;
// failures are ignored.
void set_ttl(int fd, int ttl)
{
	setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl);
	setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
}

// Room for one more planned datagram (the list only grows, so a busy pass allocates once).
PlannedSend *plan(NatContext *ctx, NatAttempt *a, const sockaddr_in6 *to, int ttl)
{
	// The reference handed out points into the vector, so it stays valid only until the next plan
	// call, which may reallocate; callers fill it before planning again.
	if (ctx->planned_count == ctx->planned.size()) ctx->planned.emplace_back();
	PlannedSend &p = ctx->planned[ctx->planned_count++];
	memcpy(p.attempt_id, a->attempt_id, sizeof p.attempt_id);
	p.fd = a->fd;
	p.to = *to;
	p.ttl = ttl;
	p.sync_candidate = -1;
	p.size = 0;
	return &p;
}

// Sends a planned datagram from the recorded arrival address of the destination's family; the
// caller holds the mutex and has checked that the attempt still owns the socket.
int32_t stun_send(NatAttempt *a, const PlannedSend &p)
{
	// A v4-mapped destination is sent from the local address that received the IPv4 STUN answer,
	// and a native IPv6 destination from the IPv6 one; without a recorded arrival the kernel
	// chooses.
	bool v4 = IN6_IS_ADDR_V4MAPPED(&p.to.sin6_addr);
	const in6_pktinfo *local = nullptr;
	if (v4 && a->have_arrival_v4)
		local = &a->stun_arrival_v4;
	else if (!v4 && a->have_arrival_v6)
		local = &a->stun_arrival_v6;
	// The TTL is changed only for this one datagram and put back to kDefaultTtl right after, so
	// later sends on the socket are unaffected.
	if (p.ttl != kDefaultTtl) set_ttl(a->fd, p.ttl);
	int32_t status = udp_send(a->fd, p.data, p.size, &p.to, local);
	if (p.ttl != kDefaultTtl) set_ttl(a->fd, kDefaultTtl);
	// A failed udp_send returns TOVRIN_SOCKET minus errno, so this recovers errno; the three
	// unreachable errors are not logged.
	int err = status == 0 ? 0 : TOVRIN_SOCKET - status;
	if (status != 0 && err != ENETUNREACH && err != EHOSTDOWN && err != EHOSTUNREACH)
		sdk_log_status("stun_send", 150, status);
	return status;
}

void record_transaction(NatAttempt *a, const uint8_t id[12], uint8_t kind)
{
	// A ring of kNatTransactions slots: the 65th transaction overwrites the oldest, and an answer
	// to an overwritten id is then no longer recognised.
	NatTransaction &t = a->transactions[a->next_transaction++ % kNatTransactions];
	memcpy(t.id, id, 12);
	t.kind = kind;
}

NatTransaction *find_transaction(NatAttempt *a, const uint8_t id[12])
{
	// Free slots (kind 0) are skipped, so an id never matches a slot that was cleared or never
	// used.
	for (NatTransaction &t : a->transactions)
		if (t.kind && memcmp(t.id, id, 12) == 0) return &t;
	return nullptr;
}

PlannedSend *plan_probe(NatContext *ctx, NatAttempt *a, NatRemoteCandidate *c, int ttl, bool record)
{
	uint8_t id[12];
	VYR_RandomBytes(id, sizeof id);
	// The username is built from the peer's ufrag then ours, and integrity uses the peer's
	// ice_pwd; this is the form request_is_ours checks on the peer's side. If building fails, the
	// slot is given back by decrementing planned_count.
	PlannedSend *p = plan(ctx, a, &c->address, ttl);
	p->size = stun_build_probe(p->data, sizeof p->data, id, a->remote.ice_ufrag, a->local.ice_ufrag,
	                           a->remote.ice_pwd);
	if (!p->size) {
		ctx->planned_count--;
		return nullptr;
	}
	// Unrecorded probes, such as the sync probe, get answers that handle_datagram drops because no
	// transaction matches.
	if (record) record_transaction(a, id, kTxPathProbe);
	return p;
}

// The candidate with this address, added when new; null when the list is full.
NatRemoteCandidate *add_candidate(NatAttempt *a, const sockaddr_in6 *address, const char *ip, bool lan,
                                  bool from_stun)
{
	// Duplicates are matched by port and all 16 address bytes only. A re-announced address keeps
	// its first lan and from_stun flags, its last_probe time and its triggered mark.
	for (uint32_t i = 0; i < a->candidate_count; i++) {
		NatRemoteCandidate &o = a->candidates[i];
		if (o.address.sin6_port == address->sin6_port &&
		    memcmp(&o.address.sin6_addr, &address->sin6_addr, 16) == 0)
			return &o;
	}
	// With kNatMaxCandidates entries already present, a new address is dropped and null returned.
	if (a->candidate_count >= kNatMaxCandidates) return nullptr;
	NatRemoteCandidate &c = a->candidates[a->candidate_count++];
	memset(&c, 0, sizeof c);
	snprintf(c.ip, sizeof c.ip, "%s", ip);
	c.port = ntohs(address->sin6_port);
	c.lan = lan;
	c.from_stun = from_stun;
	c.address = *address;
	return &c;
}

// Announces every private IPv4 interface address with the attempt's bound port as a LAN candidate.
// Loopback and public addresses are skipped by private_v4; if getifaddrs fails, nothing is
// announced.
void gather_lan(NatContext *ctx, NatAttempt *a)
{
	ifaddrs *list = nullptr;
	if (getifaddrs(&list) != 0) return;
	for (ifaddrs *i = list; i; i = i->ifa_next) {
		if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
		const auto *s = reinterpret_cast<const sockaddr_in *>(i->ifa_addr);
		if (!private_v4(reinterpret_cast<const uint8_t *>(&s->sin_addr))) continue;
		char ip[INET_ADDRSTRLEN];
		inet_ntop(AF_INET, &s->sin_addr, ip, sizeof ip);
		send_candidate(ctx, a, ip, a->local_port, true, false, false);
	}
	freeifaddrs(list);
}

int32_t create_transport(NatContext *ctx, NatAttempt *a, Transport **out)
{
	*out = nullptr;
	char peer[80];
	// Formatted only for the log line on success.
	udp_format_address(&a->peer, peer, sizeof peer);
	if (a->mode == kTransportSctp) {
		sdk_log_status("nat_init_proto", 261, TOVRIN_UNSUPPORTED);
		return TOVRIN_UNSUPPORTED;
	}
	// The UDP transport takes the socket, and fd is set to -1 so close_attempt later leaves it
	// open.
	if (a->mode == kTransportUdp) {
		*out = transport_create_udp(a->fd, &a->peer, &a->local_address);
		a->fd = -1;
		return 0;
	}
	// The client uses the peer's fingerprint as the key and the host its own, so both ends pass
	// the same fingerprint.
	const char *key = ctx->kind == kNatKindClient ? a->remote.fingerprint : a->local.fingerprint;
	DruContext *dru = nullptr;
	int fd = a->fd;
	a->fd = -1; // the context owns the socket from here, also on failure
	int32_t status =
	        dru_create(fd, &a->peer, &a->local_address, key, a->local.ice_pwd, &ctx->dru_tuning, &dru);
	if (status != 0) return status;
	sdk_log('d', "%s = %s|%s|%d", "net", "DRU", peer, ntohs(a->peer.sin6_port));
	*out = transport_create_dru(dru);
	return 0;
}

void close_attempt(NatAttempt *a)
{
	// Safe to call twice: the descriptor is set to -1 after closing.
	if (a->fd >= 0) close(a->fd);
	a->fd = -1;
}

void handle_stun_server_answer(NatContext *ctx, NatAttempt *a, const StunMessage *m,
                               const in6_pktinfo *arrival)
{
	StunAttribute attr;
	sockaddr_in6 mapped;
	// Servers may append attributes of their own (MAPPED-ADDRESS, RESPONSE-ORIGIN, SOFTWARE,
	// FINGERPRINT); only the first one is ours to read.
	if (!stun_attribute_at(m, 0, &attr) || attr.type != kStunXorMappedAddress ||
	    !stun_decode_xor_address(m, &attr, &mapped)) {
		sdk_log_status("nat_read_packet", 333, TOVRIN_STUN_BAD_REFLEXIVE);
		return;
	}
	char ip[80];
	udp_format_address(&mapped, ip, sizeof ip);
	int32_t port = ntohs(mapped.sin6_port);
	a->stun_answered = true;
	// An XOR-MAPPED-ADDRESS value of 8 bytes carries an IPv4 address; anything longer is taken as
	// IPv6. The IPv4 mapping is announced as the STUN candidate. When the NAT changed the port,
	// the same IP with our bound port is announced as well.
	if (attr.length == 8) {
		a->reflexive_v4 = true;
		// The arrival info is kept so that later sends to that family leave from the same local
		// address (see stun_send).
		a->stun_arrival_v4 = *arrival;
		a->have_arrival_v4 = true;
		send_candidate(ctx, a, ip, port, false, true, false);
		if (port != a->local_port) send_candidate(ctx, a, ip, a->local_port, false, false, false);
	} else {
		a->reflexive_v6 = true;
		a->stun_arrival_v6 = *arrival;
		a->have_arrival_v6 = true;
		send_candidate(ctx, a, ip, port, true, false, false);
	}
	a->last_progress = VYR_Timestamp();
}

bool request_is_ours(const NatAttempt *a, const StunMessage *m)
{
	StunAttribute user;
	// Accepts a USERNAME only when it is longer than our ufrag, starts with it and has ':' right
	// after. With ufrag "ab", "ab:xy" passes but "abc:xy" fails the ':' check. Only then is
	// MESSAGE-INTEGRITY verified with our ice_pwd.
	size_t ufrag = strlen(a->local.ice_ufrag);
	if (!stun_find(m, kStunUsername, &user) || user.length <= ufrag ||
	    memcmp(user.value, a->local.ice_ufrag, ufrag) != 0 || user.value[ufrag] != ':')
		return false;
	return stun_check_integrity(m, a->local.ice_pwd, strlen(a->local.ice_pwd));
}

void handle_datagram(NatContext *ctx, NatAttempt *a, uint32_t size, const sockaddr_in6 *from,
                     const in6_pktinfo *arrival)
{
	StunMessage m;
	if (!stun_parse(ctx->receive, size, &m) ||
	    (m.type != kStunBindingRequest && m.type != kStunBindingSuccess)) {
		sdk_log_status("nat_read_packet", 333, TOVRIN_STUN_NOT_BINDING);
		return;
	}
	bool request = m.type == kStunBindingRequest;
	// STUN server answers are matched by transaction id alone, before any integrity check, since
	// the servers do not know ice_pwd.
	NatTransaction *t = request ? nullptr : find_transaction(a, m.transaction);
	if (t && t->kind == kTxStunServer) {
		handle_stun_server_answer(ctx, a, &m, arrival);
		return;
	}
	// An answer with no recorded transaction (unknown, overwritten, already used or from the sync
	// probe) is dropped silently.
	if (!request && !t) return;
	if (request && m.size < kMinAnswerable) {
		sdk_log_status("nat_read_packet", 333, TOVRIN_STUN_SHORT);
		return;
	}
	bool authentic = request ? request_is_ours(a, &m)
	                         : stun_check_integrity(&m, a->remote.ice_pwd, strlen(a->remote.ice_pwd));
	if (!authentic) return;
	// Clearing the slot makes a repeated copy of the same answer fall into the unmatched case
	// above.
	if (t) t->kind = 0;
	char ip[80];
	udp_format_address(from, ip, sizeof ip);
	bool mapped = IN6_IS_ADDR_V4MAPPED(&from->sin6_addr);
	NatRemoteCandidate *c =
	        add_candidate(a, from, ip, mapped && private_v4(from->sin6_addr.s6_addr + 12), false);
	// The peer's authenticated request proves that address is the peer: probe it back, or a peer
	// that found its path first (and stopped announcing) leaves us only candidates we never probe.
	if (c && request) c->triggered = 1;
	// Every authenticated request is answered; in DRU mode an authenticated answer is answered
	// too.
	if (a->mode == kTransportDru || request) {
		uint32_t n = stun_build_answer(ctx->out, sizeof ctx->out, m.transaction, from,
		                               a->local.ice_pwd, true);
		if (n) udp_send(a->fd, ctx->out, n, from, arrival);
	}
	if (request) return;
	// Once a verified answer arrives, both reflexive flags are set, so visit plans no further STUN
	// server requests.
	a->reflexive_v4 = a->reflexive_v6 = true;
	// Only the first verified answer fixes the peer address and local address; later ones change
	// nothing.
	if (!a->path_found) {
		a->peer = *from;
		a->local_address = *arrival;
		a->path_found = true;
		a->last_progress = VYR_Timestamp();
	}
}

void plan_stun_server_request(NatContext *ctx, NatAttempt *a, const char *server)
{
	sockaddr_in6 to;
	// An unparsable server string plans nothing and records no transaction.
	if (!udp_parse_address(server, ctx->config.stun_port, &to)) return;
	uint8_t id[12];
	VYR_RandomBytes(id, sizeof id);
	PlannedSend *p = plan(ctx, a, &to, kDefaultTtl);
	StunWriter w;
	// The request is a bare binding header with no attributes; servers are matched by its id
	// alone.
	stun_begin(&w, p->data, sizeof p->data, kStunBindingRequest, id);
	p->size = w.size;
	record_transaction(a, id, kTxStunServer);
}

// Runs the failure callback while the attempt is still in the table with its socket open, then
// removes, closes and frees it; the pointer is invalid afterwards.
void finish(NatContext *ctx, NatAttempt *a)
{
	a->state = kStateFinished;
	if (ctx->callbacks.failure) ctx->callbacks.failure(a, a->result, ctx->opaque);
	VYR_HashPop(ctx->attempts, a->attempt_id);
	close_attempt(a);
	nat_attempt_free(a);
}

// One pass over an attempt under the mutex: its datagrams are planned, not sent. Returns the socket
// to wait on, or -1.
int visit(NatContext *ctx, NatAttempt *a, uint64_t now)
{
	// A result set anywhere (timeouts, nat_end_attempt, transport failure) is reported on the pass
	// after it is set, through finish.
	if (a->result != 0) {
		finish(ctx, a);
		return -1;
	}
	// Before the peer answers, only the answer timeout runs, counted from creation.
	if (!a->answered) {
		if (elapsed_ms(a->created, now) > ctx->tuning.answer_timeout_ms)
			a->result = TOVRIN_WRN_NO_ANSWER;
		return -1;
	}
	if (a->gather_pending) {
		if (ctx->tuning.gather_lan) gather_lan(ctx, a);
		a->gather_pending = false;
	}
	if (elapsed_ms(a->last_progress, now) > ctx->tuning.progress_timeout_ms) {
		// Picks the first missing stage: no STUN answer, then no candidate from the peer,
		// otherwise a generic failure. For example, STUN answered but no candidate received gives
		// TOVRIN_NAT_NO_CANDIDATES.
		a->result = !a->stun_answered        ? TOVRIN_NAT_NO_STUN
		            : !a->candidate_received ? TOVRIN_NAT_NO_CANDIDATES
		                                     : TOVRIN_NAT_FAILED;
		return -1;
	}
	if (a->path_found) {
		Transport *transport = nullptr;
		int32_t status = create_transport(ctx, a, &transport);
		if (status != 0) {
			a->result = status;
			return -1;
		}
		// Removed from the table before the success callback, so the owner receives an attempt
		// that no longer appears in lookups. close_attempt then finds fd already -1 once a
		// transport has taken the socket.
		VYR_HashPop(ctx->attempts, a->attempt_id);
		if (ctx->callbacks.success)
			ctx->callbacks.success(a, transport, ctx->opaque);
		else
			transport->free(&transport);
		close_attempt(a);
		nat_attempt_free(a);
		return -1;
	}
	// An answered attempt without a socket is still binding in nat_begin_p2p (or its bind failed);
	// it is left alone.
	if (a->fd < 0) return -1;
	// A last_stun_request of 0 means never sent. Requests repeat every stun_interval_ms, only for
	// families that still lack a reflexive address.
	if (!a->last_stun_request || elapsed_ms(a->last_stun_request, now) >= ctx->tuning.stun_interval_ms) {
		if (!a->reflexive_v6) plan_stun_server_request(ctx, a, ctx->config.stun_ipv6);
		if (!a->reflexive_v4) plan_stun_server_request(ctx, a, ctx->config.stun_ipv4);
		a->last_stun_request = now;
	}
	for (uint32_t i = 0; i < a->candidate_count; i++) {
		NatRemoteCandidate *c = &a->candidates[i];
		// The sync probe goes once per attempt, to the first candidate learned through STUN, with
		// kSyncTtl, and is not recorded.
		if (c->from_stun && !a->sync_sent) {
			a->sync_sent = true;
			// the peer hears of the sync only after the probe has opened our side
			if (PlannedSend *p = plan_probe(ctx, a, c, kSyncTtl, false))
				p->sync_candidate = static_cast<int32_t>(i);
		}
		// A candidate is probed when it is on the LAN, when it sent us an authenticated request,
		// or when the peer has announced sync. Each candidate is probed at most every
		// probe_interval_ms.
		if ((c->lan || c->triggered || a->sync_received) && !a->path_found &&
		    (!c->last_probe || elapsed_ms(c->last_probe, now) >= ctx->tuning.probe_interval_ms)) {
			plan_probe(ctx, a, c, kDefaultTtl, true);
			c->last_probe = now;
		}
	}
	// Only attempts still probing return their socket for polling.
	return a->fd;
}

// Sends what the pass planned, pacing outside the mutex and taking it only for each send. Ends
// early when the context is asked to stop.
void send_planned(NatContext *ctx, uint32_t pacing_ms)
{
	for (uint32_t i = 0; i < ctx->planned_count && !ctx->stop.load(); i++) {
		const PlannedSend &p = ctx->planned[i];
		// Spaces consecutive sends across all attempts by at least pacing_ms. With 35 ms pacing
		// and the last send 10 ms ago, it sleeps 25 ms. The sleep happens before taking the mutex.
		uint64_t since = elapsed_ms(ctx->last_send, VYR_Timestamp());
		if (ctx->last_send && since < pacing_ms) VYR_Sleep(static_cast<uint32_t>(pacing_ms - since));
		vyr::LockGuard lock(ctx->mutex);
		auto *a = static_cast<NatAttempt *>(VYR_HashGet(ctx->attempts, p.attempt_id));
		// Re-looked up by id, since the attempt may have been freed while unlocked. A changed fd,
		// a set result or a found path means the datagram is no longer wanted.
		if (!a || a->fd != p.fd || a->result != 0 || a->path_found) continue;
		stun_send(a, p);
		ctx->last_send = VYR_Timestamp();
		// The sync announcement is sent only after its probe has actually been sent.
		if (p.sync_candidate >= 0) {
			const NatRemoteCandidate &c = a->candidates[p.sync_candidate];
			send_candidate(ctx, a, c.ip, c.port, false, false, true);
		}
	}
	// Reset even when a stop request ends the loop early, so leftover plans are discarded rather
	// than sent on a later pass.
	ctx->planned_count = 0;
}

int32_t nat_thread(void *opaque)
{
	auto *ctx = static_cast<NatContext *>(opaque);
	while (!ctx->stop.load()) {
		pollfd fds[kMaxSockets];
		char ids[kMaxSockets][kAttemptIDBytes];
		uint32_t count = 0;
		vyr::LockGuard lock(ctx->mutex);
		// Tuning is copied under the lock so that nat_set_tuning takes effect from the next pass.
		const NatTuning tuning = ctx->tuning;
		NatAttempt *list[kMaxAttemptsPerPass];
		uint32_t n = 0;
		VYR_HashCursor cursor = {0, 0};
		const char *key;
		// Attempt pointers are collected before visiting because visit may remove entries from the
		// table while it is walked.
		while (n < kMaxAttemptsPerPass && VYR_HashNextKey(ctx->attempts, &cursor, &key))
			list[n++] = static_cast<NatAttempt *>(VYR_HashGet(ctx->attempts, key));
		uint64_t now = VYR_Timestamp();
		for (uint32_t i = 0; i < n; i++) {
			int fd = visit(ctx, list[i], now);
			if (fd >= 0 && count < kMaxSockets) {
				fds[count] = {fd, POLLIN, 0};
				// The id and fd are recorded so that, after the unlock, each ready socket is
				// matched only to the same attempt on the same socket.
				memcpy(ids[count], list[i]->attempt_id, sizeof ids[count]);
				count++;
			}
		}
		lock.unlock();
		send_planned(ctx, tuning.pacing_ms);
		if (count == 0) {
			VYR_Sleep(tuning.idle_sleep_ms);
			continue;
		}
		// Each ready socket yields at most one datagram per pass; a timeout or a poll error simply
		// starts the next pass.
		if (poll(fds, count, static_cast<int>(tuning.wait_ms)) <= 0) continue;
		for (uint32_t i = 0; i < count; i++) {
			if (!(fds[i].revents & (POLLIN | POLLERR))) continue;
			vyr::LockGuard receive_lock(ctx->mutex);
			auto *a = static_cast<NatAttempt *>(VYR_HashGet(ctx->attempts, ids[i]));
			if (!a || a->fd != fds[i].fd) continue;
			sockaddr_in6 from;
			in6_pktinfo arrival;
			int32_t size = udp_recv(a->fd, ctx->receive, sizeof ctx->receive, &from, &arrival);
			// udp_recv returns minus errno on failure, and EAGAIN from the non-blocking socket is
			// not an error.
			if (size > 0)
				handle_datagram(ctx, a, static_cast<uint32_t>(size), &from, &arrival);
			else if (size != -EAGAIN)
				sdk_log_status("nat_read_packet", 333,
				               size == 0 ? TOVRIN_SOCKET : socket_status(-size));
		}
	}
	return 0;
}

void free_attempt_value(void *value)
{
	nat_attempt_free(static_cast<NatAttempt *>(value));
}

void join(NatContext *ctx)
{
	// Stop is set first so the loop sees it; running is cleared once the thread handle is
	// destroyed.
	ctx->stop.store(true);
	VYR_ThreadDestroy(&ctx->thread);
	ctx->running.store(0);
}

int open_socket(uint16_t port, uint32_t buffer_size)
{
	int fd = socket(AF_INET6, SOCK_DGRAM, 0);
	if (fd < 0) return -1;
	int off = 0;
	int size = static_cast<int>(buffer_size);
	sockaddr_in6 any = {};
	any.sin6_family = AF_INET6;
	any.sin6_addr = in6addr_any;
	any.sin6_port = htons(port);
	// IPV6_V6ONLY off makes one socket serve IPv4 (as v4-mapped addresses) and IPv6. Non-blocking
	// keeps udp_recv from stalling the thread while it holds the mutex. Port 0 lets the system
	// choose.
	if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
	    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 ||
	    bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
		close(fd);
		return -1;
	}
	udp_enable_pktinfo(fd);
	// Buffer sizes are best effort; failures are ignored.
	setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
	setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
	return fd;
}

} // namespace

void nat_config_default(NatConfig *config)
{
	memset(config, 0, sizeof *config);
	snprintf(config->stun_ipv4, sizeof config->stun_ipv4, "%s", "127.0.0.1");
	snprintf(config->stun_ipv6, sizeof config->stun_ipv6, "%s", "::1");
	config->stun_port = 3478;
}

NatAttempt *nat_attempt_new(const char *attempt_id, const char *peer_id, int32_t mode,
                            const PeerCredentials *local)
{
	auto *a = static_cast<NatAttempt *>(VYR_Alloc(1, sizeof(NatAttempt)));
	// Null ids become empty strings. fd starts at -1 because 0 is a valid descriptor.
	snprintf(a->attempt_id, sizeof a->attempt_id, "%s", attempt_id ? attempt_id : "");
	snprintf(a->peer_id, sizeof a->peer_id, "%s", peer_id ? peer_id : "");
	if (local) a->local = *local;
	a->versions = {1, 1, 1, 1, 1, 1, 1};
	a->mode = mode;
	a->created = VYR_Timestamp();
	a->fd = -1;
	return a;
}

void nat_attempt_free(NatAttempt *attempt)
{
	if (!attempt) return;
	close_attempt(attempt);
	VYR_Free(attempt);
}

NatContext *nat_create(int32_t kind, const NatConfig *config)
{
	// No thread runs until nat_start.
	auto *ctx = new NatContext();
	ctx->kind = kind;
	ctx->mutex = VYR_MutexCreate();
	ctx->attempts = VYR_HashCreate(100);
	if (config)
		ctx->config = *config;
	else
		nat_config_default(&ctx->config);
	ctx->tuning = NatTuning{};
	ctx->dru_tuning = DruTuning{};
	return ctx;
}

void nat_destroy(NatContext **handle)
{
	NatContext *ctx = handle ? *handle : nullptr;
	if (!ctx) return;
	*handle = nullptr;
	join(ctx);
	VYR_HashDestroy(&ctx->attempts, free_attempt_value);
	VYR_MutexDestroy(&ctx->mutex);
	delete ctx;
}

void nat_set_tuning(NatContext *ctx, const NatTuning *tuning, const DruTuning *dru_tuning)
{
	vyr::LockGuard lock(ctx->mutex);
	if (tuning) ctx->tuning = *tuning;
	if (dru_tuning) ctx->dru_tuning = *dru_tuning;
}

int32_t nat_start(NatContext *ctx, const NatCallbacks *callbacks, void *opaque)
{
	// Joins any earlier thread, then frees every remaining attempt without callbacks. Callbacks
	// and opaque are written while no thread runs.
	join(ctx);
	{
		vyr::LockGuard lock(ctx->mutex);
		VYR_HashDestroy(&ctx->attempts, free_attempt_value);
		ctx->attempts = VYR_HashCreate(100);
	}
	ctx->callbacks = callbacks ? *callbacks : NatCallbacks{};
	ctx->opaque = opaque;
	ctx->stop.store(false);
	ctx->running.store(1);
	ctx->thread = VYR_ThreadCreate(nat_thread, ctx);
	return 0;
}

void nat_stop(NatContext *ctx)
{
	if (ctx) ctx->stop.store(true);
}

void nat_stop_and_join(NatContext *ctx)
{
	if (ctx) join(ctx);
}

bool nat_add_attempt(NatContext *ctx, NatAttempt *attempt)
{
	vyr::LockGuard lock(ctx->mutex);
	bool fresh = VYR_HashGet(ctx->attempts, attempt->attempt_id) == nullptr;
	if (fresh) VYR_HashSet(ctx->attempts, attempt->attempt_id, attempt);
	lock.unlock();
	// A duplicate is freed after the unlock; the caller must not use the pointer once this returns
	// false.
	if (!fresh) nat_attempt_free(attempt);
	return fresh;
}

bool nat_has_attempt(NatContext *ctx, const char *attempt_id)
{
	vyr::LockGuard lock(ctx->mutex);
	return VYR_HashGet(ctx->attempts, attempt_id) != nullptr;
}

void nat_set_versions(NatContext *ctx, const char *attempt_id, const PeerVersions *versions)
{
	vyr::LockGuard lock(ctx->mutex);
	if (auto *a = static_cast<NatAttempt *>(VYR_HashGet(ctx->attempts, attempt_id)))
		a->versions = *versions;
}

int32_t nat_begin_p2p(NatContext *ctx, const char *attempt_id, uint16_t local_port,
                      const PeerCredentials *remote, int32_t mode)
{
	vyr::LockGuard lock(ctx->mutex);
	auto *a = static_cast<NatAttempt *>(VYR_HashGet(ctx->attempts, attempt_id));
	// A second call for the same attempt does nothing and returns 0.
	if (!a || a->answered) return 0;
	a->answered = true;
	a->last_progress = VYR_Timestamp();
	if (remote) a->remote = *remote;
	if (mode != 0) a->mode = mode;
	const NatTuning tuning = ctx->tuning;
	lock.unlock();

	// Binding may sleep between tries: done without the mutex. Until the socket is in place the
	// thread sees an answered attempt without a socket and leaves it alone.
	int fd = -1;
	// With port_tries 50, this tries local_port through local_port+49, then port 0. The uint16_t
	// cast wraps, so local_port 65530 with i = 10 tries port 4.
	for (uint32_t i = 0; i <= tuning.port_tries && fd < 0; i++) {
		uint16_t port = i < tuning.port_tries ? static_cast<uint16_t>(local_port + i) : 0;
		fd = open_socket(port, tuning.socket_buffer);
		if (fd < 0) VYR_Sleep(1);
	}

	vyr::LockGuard relock(ctx->mutex);
	// Looked up again because the attempt may have ended and been freed during the unlocked bind.
	a = static_cast<NatAttempt *>(VYR_HashGet(ctx->attempts, attempt_id));
	if (!a || a->result != 0) {
		// the attempt ended meanwhile
		if (fd >= 0) close(fd);
		return 0;
	}
	a->gather_pending = true;
	if (fd < 0) {
		a->result = TOVRIN_NAT_NO_PORT;
		sdk_log_status("nat_begin_p2p", 686, a->result);
		return TOVRIN_NAT_NO_PORT;
	}
	sockaddr_in6 bound = {};
	socklen_t length = sizeof bound;
	// Reads back the real port, which matters when the system chose it.
	getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length);
	a->fd = fd;
	a->local_port = ntohs(bound.sin6_port);
	return 0;
}

bool nat_private_ipv4(const char *ip)
{
	in_addr a;
	// Null, unparsable or IPv6 text yields false.
	return ip && inet_pton(AF_INET, ip, &a) == 1 && private_v4(reinterpret_cast<const uint8_t *>(&a));
}

void nat_candidate_received(NatContext *ctx, const PeerCandidate *candidate)
{
	vyr::LockGuard lock(ctx->mutex);
	auto *a = static_cast<NatAttempt *>(VYR_HashGet(ctx->attempts, candidate->attempt_id));
	// Only the attempt's own peer may add candidates: anyone else who learned the attempt id could
	// fill its table or point its probes elsewhere.
	if (!a || strcmp(candidate->from, a->peer_id) != 0) return;
	a->candidate_received = true;
	// A sync announcement only flags the attempt; other candidates need a port in 1..65535 and a
	// parsable address.
	if (candidate->sync) {
		a->sync_received = true;
	} else {
		sockaddr_in6 address;
		if (candidate->port > 0 && candidate->port < 65536 &&
		    udp_parse_address(candidate->ip, static_cast<uint16_t>(candidate->port), &address))
			add_candidate(a, &address, candidate->ip, candidate->lan, candidate->from_stun);
	}
	// Before the answer, candidates are stored but do not refresh progress; the answer timeout
	// counts from creation.
	if (a->answered) a->last_progress = VYR_Timestamp();
}

bool nat_end_attempt(NatContext *ctx, const char *attempt_id, const char *peer_id, int32_t result,
                     bool unless_checked)
{
	vyr::LockGuard lock(ctx->mutex);
	auto *a = static_cast<NatAttempt *>(VYR_HashGet(ctx->attempts, attempt_id));
	// An attempt that already has a result is not overwritten, so the first result wins. A null
	// peer_id skips the peer check.
	if (!a || a->result != 0 || (peer_id && strcmp(peer_id, a->peer_id) != 0)) return false;
	// Counts as checked when a path was found or any candidate sent an authenticated request; with
	// unless_checked such an attempt keeps running.
	bool checked = a->path_found;
	for (uint32_t i = 0; i < a->candidate_count && !checked; i++)
		checked = a->candidates[i].triggered != 0;
	if (unless_checked && checked) return false;
	a->result = result;
	return true;
}

} // namespace tovrin
