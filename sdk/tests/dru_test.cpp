// test-labels: integration threads
// GCC 12 reports out-of-bounds copies inside std::vector for byte vectors built here from a fixed
// 7-byte prefix (a known false positive of its -O2 range analysis); the sanitizer builds check them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include <netinet/udp.h>

#include "dru.h"
#include "loopback.h"
#include "stun.h"
#include "transport.h"
#include "udp.h"
#include "udp_relay.h"
#include "vyr/bytes.h"

using namespace tovrin;
using tovrin_test::wait_until;

namespace
{

const char *kKey = "00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef";
const char *kPwd = "local-ice-password-for-probes-00";

using Clock = std::chrono::steady_clock;

DruTuning fast_tuning(DruTuning t = dru_tuning_adaptive())
{
	t.silence_ms = 3000;
	t.stalled_ms = 6000;
	t.linger_ms = 1500;
	return t;
}

// The protocol's reference timing, for the tests of those exact rules.
DruTuning classic_tuning()
{
	return fast_tuning(dru_tuning_classic());
}

using vyr::get_be16;
using vyr::get_be32;
using vyr::put_be32;

// Plaintext flags of an acknowledgement that reports a gap.
constexpr uint8_t kAckWithGap = 0x12;
constexpr uint8_t kStatusFlags = 8; // keep-alive status packet

// The far end of a context, speaking the wire by hand.
struct RawPeer {
	int fd;
	sockaddr_in6 address;
	uint64_t counter = 0;

	RawPeer() { fd = loopback_socket(&address); }
	~RawPeer() { close(fd); }

	bool send_plain(const std::vector<uint8_t> &plain, const sockaddr_in6 &to)
	{
		uint8_t record[3100];
		int32_t n = dru_seal(kKey, ++counter, plain.data(), static_cast<uint32_t>(plain.size()),
		                     record, sizeof record);
		return n > 0 && loopback_send(fd, record, static_cast<size_t>(n), to);
	}

	// The next record's plaintext (empty on time-out).
	std::vector<uint8_t> recv_plain(int timeout_ms)
	{
		uint8_t record[3100], plain[3100];
		int n = loopback_recv(fd, record, sizeof record, timeout_ms);
		if (n <= 0) return {};
		int32_t m = dru_open(kKey, record, static_cast<uint32_t>(n), plain, sizeof plain, nullptr);
		if (m <= 0) return {};
		return std::vector<uint8_t>(plain, plain + m);
	}
};

std::vector<uint8_t> data_plain(uint32_t channel, uint32_t seq, const std::vector<uint8_t> &message)
{
	std::vector<uint8_t> p(11 + message.size());
	p[0] = 1;
	p[1] = 1;
	p[2] = static_cast<uint8_t>(channel);
	put_be32(p.data() + 3, seq);
	put_be32(p.data() + 7, static_cast<uint32_t>(message.size()));
	if (!message.empty()) memcpy(p.data() + 11, message.data(), message.size());
	return p;
}

std::vector<uint8_t> ack_plain(uint8_t flags, uint32_t channel, uint32_t seq, const uint32_t expected[4])
{
	std::vector<uint8_t> p(23);
	p[0] = 1;
	p[1] = flags;
	p[2] = static_cast<uint8_t>(channel);
	put_be32(p.data() + 3, seq);
	for (int i = 0; i < 4; i++)
		put_be32(p.data() + 7 + 4 * i, expected[i]);
	return p;
}

// A context on its own socket, its peer given.
DruContext *make_context(const sockaddr_in6 &peer, sockaddr_in6 *bound, const DruTuning &tuning)
{
	int fd = loopback_socket(bound);
	DruContext *ctx = nullptr;
	EXPECT_EQ(0, dru_create(fd, &peer, nullptr, kKey, kPwd, &tuning, &ctx));
	return ctx;
}

std::vector<uint8_t> pattern(uint32_t channel, uint32_t index, uint32_t size)
{
	std::vector<uint8_t> v(size);
	for (uint32_t i = 0; i < size; i++)
		v[i] = static_cast<uint8_t>(channel * 31 + index * 7 + i);
	return v;
}

TEST(DruKey, RejectsKeysThatAreNot64HexDigits)
{
	sockaddr_in6 peer = {}, bound;
	peer.sin6_family = AF_INET6;
	for (const char *key :
	     {"", "00112233", "zz112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef",
	      "00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef0"}) {
		int fd = loopback_socket(&bound);
		DruContext *ctx = nullptr;
		EXPECT_EQ(TOVRIN_CRYPTO_BAD_KEY, dru_create(fd, &peer, nullptr, key, kPwd, nullptr, &ctx))
		        << key;
		EXPECT_EQ(nullptr, ctx);
	}
}

// Every message arrives once, whole and in order on each channel, across loss, duplication and
// reordering, with four writers and four readers at once.
TEST(DruRelay, DeliversEveryMessageOnceInOrderThroughALossyPath)
{
	sockaddr_in6 a_addr, b_addr;
	int fa = loopback_socket(&a_addr), fb = loopback_socket(&b_addr);
	RelayConfig lossy;
	lossy.loss = 0.05;
	lossy.duplicate = 0.05;
	lossy.reorder = 0.05;
	lossy.delay_us = 1000;
	lossy.seed = 42;
	UdpRelay *relay = relay_start(&a_addr, &b_addr, &lossy);
	sockaddr_in6 to_b = relay_address_for_a(relay), to_a = relay_address_for_b(relay);
	DruTuning tuning = fast_tuning();
	DruContext *a = nullptr, *b = nullptr;
	ASSERT_EQ(0, dru_create(fa, &to_b, nullptr, kKey, kPwd, &tuning, &a));
	ASSERT_EQ(0, dru_create(fb, &to_a, nullptr, kKey, kPwd, &tuning, &b));

	constexpr uint32_t kMessages = 150;
	std::vector<std::thread> threads;
	std::atomic<int> failures{0};
	for (uint32_t c = 0; c < kDruChannels; c++) {
		threads.emplace_back([&, c] {
			for (uint32_t i = 0; i < kMessages; i++) {
				uint32_t size = 1 + (i * 977 + c * 131) % 6000;
				std::vector<uint8_t> body = pattern(c, i, size);
				uint8_t header[8];
				put_be32(header, c);
				put_be32(header + 4, i);
				if (dru_write(a, c, header, 8, body.data(), size, 5000) != 0) failures++;
			}
		});
		threads.emplace_back([&, c] {
			std::vector<uint8_t> buffer(8000);
			for (uint32_t i = 0; i < kMessages; i++) {
				uint32_t length = 0;
				int32_t status =
				        dru_read(b, c, buffer.data(), static_cast<uint32_t>(buffer.size()),
				                 &length, 10000);
				uint32_t size = 1 + (i * 977 + c * 131) % 6000;
				if (status != 0 || length != size + 8 || get_be32(buffer.data()) != c ||
				    get_be32(buffer.data() + 4) != i ||
				    memcmp(buffer.data() + 8, pattern(c, i, size).data(), size) != 0) {
					failures++;
					return;
				}
			}
			uint32_t length;
			if (dru_read(b, c, buffer.data(), static_cast<uint32_t>(buffer.size()), &length, 0) !=
			    TOVRIN_NO_DATA)
				failures++;
		});
	}
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(0, failures.load());
	RelayStats stats = relay_stats(relay);
	EXPECT_GT(stats.dropped, 0u);
	EXPECT_GT(stats.duplicated, 0u);
	EXPECT_GT(stats.reordered, 0u);
	uint64_t retransmits = 0, duplicates = 0;
	for (uint32_t c = 0; c < kDruChannels; c++) {
		DruCounters ca, cb;
		dru_get_counters(a, c, &ca);
		dru_get_counters(b, c, &cb);
		retransmits += ca.fast_retransmits + ca.slow_retransmits;
		duplicates += cb.duplicates;
	}
	EXPECT_GT(retransmits, 0u);
	EXPECT_GT(duplicates, 0u);
	dru_free(&a);
	dru_free(&b);
	relay_stop(&relay);
}

TEST(DruFragments, MessageOf1189BytesFitsOneFragmentAnd1190NeedsTwo)
{
	struct Case {
		uint32_t header, data, fragments;
	} cases[] = {{0, 1189, 1},  {13, 1176, 1},        {0, 1190, 2},
	             {13, 1177, 2}, {0, 1193 * 2 - 4, 2}, {0, 1193 * 2 - 3, 3}};
	for (const Case &k : cases) {
		RawPeer peer;
		sockaddr_in6 bound;
		DruContext *ctx = make_context(peer.address, &bound, fast_tuning());
		std::vector<uint8_t> header = pattern(9, 1, k.header), body = pattern(3, 2, k.data);
		ASSERT_EQ(0, dru_write(ctx, 1, header.data(), k.header, body.data(), k.data, 0));
		DruCounters counters;
		dru_get_counters(ctx, 1, &counters);
		EXPECT_EQ(k.fragments, counters.packets_sent) << k.header << "+" << k.data;
		// the fragments on the wire carry the length prefix, then header and data; this peer never
		// acknowledges, so on a slow machine a fragment may come again before the next one
		std::map<uint32_t, std::vector<uint8_t>> fragments;
		for (int i = 0; i < 50 && fragments.size() < k.fragments; i++) {
			std::vector<uint8_t> p = peer.recv_plain(1000);
			ASSERT_FALSE(p.empty());
			if (p.size() < 7 || p[1] != 1) continue; // status packets
			EXPECT_LE(p.size(), 7u + 1193u);
			std::vector<uint8_t> &bytes = fragments[get_be32(p.data() + 3)];
			bytes.resize(p.size() - 7);
			std::copy(p.data() + 7, p.data() + p.size(), bytes.data());
		}
		ASSERT_EQ(k.fragments, fragments.size());
		std::vector<uint8_t> joined;
		uint32_t expected_sequence = 0;
		for (const auto &[sequence, bytes] : fragments) {
			EXPECT_EQ(expected_sequence++, sequence);
			joined.insert(joined.end(), bytes.begin(), bytes.end());
		}
		ASSERT_EQ(k.header + k.data + 4, joined.size());
		EXPECT_EQ(k.header + k.data, get_be32(joined.data()));
		if (k.header) {
			EXPECT_EQ(0, memcmp(joined.data() + 4, header.data(), k.header));
		}
		EXPECT_EQ(0, memcmp(joined.data() + 4 + k.header, body.data(), k.data));
		dru_free(&ctx);
	}
}

// Runs of equal-sized fragments may leave in one segmented send; a peer must still see one record
// per datagram, each of its own size.
TEST(DruSegments, ALongMessageReachesAPlainPeerAsOneRecordPerFragment)
{
	RawPeer peer;
	sockaddr_in6 bound;
	DruContext *ctx = make_context(peer.address, &bound, fast_tuning());
	const uint32_t kSize = 60000, kFragments = (kSize + 4 + 1192) / 1193;
	std::vector<uint8_t> body = pattern(2, 5, kSize);
	ASSERT_EQ(0, dru_write(ctx, 2, nullptr, 0, body.data(), kSize, 0));
	std::map<uint32_t, std::vector<uint8_t>> fragments;
	uint8_t record[70000], plain[70000];
	for (int i = 0; i < 400 && fragments.size() < kFragments; i++) {
		int n = loopback_recv(peer.fd, record, sizeof record, 1000);
		ASSERT_GT(n, 0);
		// the record's own length field names exactly the datagram that carried it
		ASSERT_EQ(static_cast<uint32_t>(n), get_be16(record + 11) - 45u + 29u);
		int32_t m = dru_open(kKey, record, static_cast<uint32_t>(n), plain, sizeof plain, nullptr);
		ASSERT_GT(m, 0);
		if (plain[1] != 1) continue; // status packets
		uint32_t sequence = get_be32(plain + 3);
		EXPECT_EQ(sequence + 1 < kFragments ? 7u + 1193u : 7u + (kSize + 4) % 1193,
		          static_cast<uint32_t>(m));
		fragments[sequence].assign(plain + 7, plain + m);
	}
	ASSERT_EQ(kFragments, fragments.size());
	std::vector<uint8_t> joined;
	for (const auto &[sequence, bytes] : fragments)
		joined.insert(joined.end(), bytes.begin(), bytes.end());
	ASSERT_EQ(kSize + 4, joined.size());
	EXPECT_EQ(kSize, get_be32(joined.data()));
	EXPECT_EQ(0, memcmp(joined.data() + 4, body.data(), kSize));
	dru_free(&ctx);
}

// A peer's run of equal datagrams may reach us coalesced into one buffer: each must still count as
// the datagram it was.
TEST(DruSegments, APeersSegmentedBurstIsTakenDatagramByDatagram)
{
	RawPeer peer;
	sockaddr_in6 bound;
	DruContext *ctx = make_context(peer.address, &bound, fast_tuning());
	const uint32_t kSize = 30000, kFragments = (kSize + 4 + 1192) / 1193;
	std::vector<uint8_t> body = pattern(1, 3, kSize);
	std::vector<uint8_t> message(4 + kSize);
	put_be32(message.data(), kSize);
	memcpy(message.data() + 4, body.data(), kSize);
	// every fragment sealed as the peer would, then the whole run handed to the kernel at once
	std::vector<uint8_t> burst;
	uint32_t segment = 0;
	auto send_burst = [&] {
		burst.clear();
		for (uint32_t i = 0; i < kFragments; i++) {
			uint32_t take =
			        std::min<uint32_t>(1193, static_cast<uint32_t>(message.size()) - i * 1193);
			std::vector<uint8_t> p(7 + take);
			p[0] = 1;
			p[1] = 1;
			p[2] = 0;
			put_be32(p.data() + 3, i);
			memcpy(p.data() + 7, message.data() + i * 1193, take);
			uint8_t record[1300];
			int32_t n = dru_seal(kKey, ++peer.counter, p.data(), static_cast<uint32_t>(p.size()),
			                     record, sizeof record);
			ASSERT_GT(n, 0);
			if (i == 0) segment = static_cast<uint32_t>(n);
			burst.insert(burst.end(), record, record + n);
		}
		iovec iov = {burst.data(), burst.size()};
		alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
		msghdr h = {};
		h.msg_name = &bound;
		h.msg_namelen = sizeof bound;
		h.msg_iov = &iov;
		h.msg_iovlen = 1;
		h.msg_control = control;
		h.msg_controllen = sizeof control;
		cmsghdr *c = CMSG_FIRSTHDR(&h);
		c->cmsg_level = SOL_UDP;
		c->cmsg_type = UDP_SEGMENT;
		c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
		uint16_t size = static_cast<uint16_t>(segment);
		memcpy(CMSG_DATA(c), &size, sizeof size);
		ASSERT_EQ(static_cast<ssize_t>(burst.size()), sendmsg(peer.fd, &h, 0)) << strerror(errno);
	};
	send_burst();
	std::vector<uint8_t> out(kSize + 16);
	uint32_t length = 0;
	ASSERT_EQ(0, dru_read(ctx, 0, out.data(), static_cast<uint32_t>(out.size()), &length, 3000));
	ASSERT_EQ(kSize, length);
	EXPECT_EQ(0, memcmp(out.data(), body.data(), kSize));
	// the same run again, freshly sealed: every datagram in it is a duplicate, counted once each
	send_burst();
	ASSERT_TRUE(wait_until([&] {
		DruCounters c;
		dru_get_counters(ctx, 0, &c);
		return c.duplicates >= kFragments;
	}));
	DruCounters counters;
	dru_get_counters(ctx, 0, &counters);
	EXPECT_EQ(kFragments, counters.duplicates);
	dru_free(&ctx);
}

TEST(DruWindow, FullWindowWithTimeoutZeroGives2000AtOnce)
{
	RawPeer silent;
	sockaddr_in6 bound;
	DruContext *ctx = make_context(silent.address, &bound, fast_tuning());
	uint8_t byte = 7;
	for (uint32_t i = 0; i < kDruRingSlots; i++)
		ASSERT_EQ(0, dru_write(ctx, 0, nullptr, 0, &byte, 1, 0)) << i;
	auto start = Clock::now();
	EXPECT_EQ(TOVRIN_NO_DATA, dru_write(ctx, 0, nullptr, 0, &byte, 1, 0));
	EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(20));
	// other channels have windows of their own
	EXPECT_EQ(0, dru_write(ctx, 2, nullptr, 0, &byte, 1, 0));
	// a cumulative acknowledgement opens the window again for a waiting writer
	std::thread acker([&] {
		std::this_thread::sleep_for(std::chrono::milliseconds(30));
		uint32_t expected[4] = {10, 0, 0, 0};
		silent.send_plain(ack_plain(kStatusFlags, 0, 0, expected), bound);
	});
	EXPECT_EQ(0, dru_write(ctx, 0, nullptr, 0, &byte, 1, 2000));
	acker.join();
	dru_free(&ctx);
}

TEST(DruInput, ShortAndForgedDatagramsAreRejectedWithoutChangingState)
{
	DruContext *ctx = nullptr;
	ASSERT_EQ(0, dru_create_detached(kKey, &ctx));
	sockaddr_in6 from = {};
	in6_pktinfo arrival = {};
	uint8_t record[200];
	std::vector<uint8_t> plain = data_plain(0, 0, {1, 2, 3});
	int32_t n =
	        dru_seal(kKey, 1, plain.data(), static_cast<uint32_t>(plain.size()), record, sizeof record);
	ASSERT_GT(n, 0);
	EXPECT_EQ(TOVRIN_DRU_PACKET_SIZE, dru_process_datagram(ctx, record, 28, &from, &arrival));
	uint8_t forged[200];
	memcpy(forged, record, static_cast<size_t>(n));
	forged[13] ^= 1; // tag
	EXPECT_EQ(TOVRIN_CRYPTO_DECRYPT,
	          dru_process_datagram(ctx, forged, static_cast<uint32_t>(n), &from, &arrival));
	memcpy(forged, record, static_cast<size_t>(n));
	forged[n - 1] ^= 0x80; // ciphertext
	EXPECT_EQ(TOVRIN_CRYPTO_DECRYPT,
	          dru_process_datagram(ctx, forged, static_cast<uint32_t>(n), &from, &arrival));
	memcpy(forged, record, static_cast<size_t>(n));
	forged[10] ^= 1; // counter, part of the nonce
	EXPECT_EQ(TOVRIN_CRYPTO_DECRYPT,
	          dru_process_datagram(ctx, forged, static_cast<uint32_t>(n), &from, &arrival));
	uint8_t buffer[16];
	uint32_t length;
	EXPECT_EQ(TOVRIN_NO_DATA, dru_read(ctx, 0, buffer, sizeof buffer, &length, 0));
	// the genuine record still counts as new, not as a duplicate
	EXPECT_EQ(0, dru_process_datagram(ctx, record, static_cast<uint32_t>(n), &from, &arrival));
	ASSERT_EQ(0, dru_read(ctx, 0, buffer, sizeof buffer, &length, 0));
	EXPECT_EQ(3u, length);
	DruCounters counters;
	dru_get_counters(ctx, 0, &counters);
	EXPECT_EQ(0u, counters.duplicates);
	// a channel above 3
	std::vector<uint8_t> bad = data_plain(4, 0, {1});
	n = dru_seal(kKey, 2, bad.data(), static_cast<uint32_t>(bad.size()), record, sizeof record);
	EXPECT_EQ(TOVRIN_DRU_BAD_CHANNEL,
	          dru_process_datagram(ctx, record, static_cast<uint32_t>(n), &from, &arrival));
	dru_free(&ctx);
}

TEST(DruInput, ForgedDataIsNeverAcknowledged)
{
	RawPeer peer;
	sockaddr_in6 bound;
	DruContext *ctx = make_context(peer.address, &bound, fast_tuning());
	uint8_t record[200];
	std::vector<uint8_t> plain = data_plain(2, 0, {9, 9});
	int32_t n =
	        dru_seal(kKey, 5, plain.data(), static_cast<uint32_t>(plain.size()), record, sizeof record);
	uint8_t forged[200];
	memcpy(forged, record, static_cast<size_t>(n));
	forged[20] ^= 0x40;
	ASSERT_TRUE(loopback_send(peer.fd, forged, static_cast<size_t>(n), bound));
	ASSERT_TRUE(loopback_send(peer.fd, record, 20, bound));
	// the status packets that follow still expect sequence 0 on channel 2, and no ack names it
	int statuses = 0;
	while (statuses < 3) {
		std::vector<uint8_t> p = peer.recv_plain(1000);
		ASSERT_FALSE(p.empty());
		EXPECT_NE(2, p[1]) << "forged data acknowledged";
		if (p[1] == kStatusFlags) {
			EXPECT_EQ(0u, get_be32(p.data() + 7 + 4 * 2));
			statuses++;
		}
	}
	ASSERT_TRUE(loopback_send(peer.fd, record, static_cast<size_t>(n), bound));
	for (;;) {
		std::vector<uint8_t> p = peer.recv_plain(1000);
		ASSERT_FALSE(p.empty());
		if (p[1] & 2) {
			EXPECT_EQ(2, p[2]);
			EXPECT_EQ(1u, get_be32(p.data() + 7 + 4 * 2));
			break;
		}
		if (p[1] == kStatusFlags && get_be32(p.data() + 7 + 8) == 1)
			break; // acknowledged by a status packet within the 10 ms limit
	}
	dru_free(&ctx);
}

TEST(DruInput, DuplicateIsCountedOnceAndDeliveredOnce)
{
	RawPeer peer;
	sockaddr_in6 bound;
	DruContext *ctx = make_context(peer.address, &bound, classic_tuning());
	uint8_t record[200];
	std::vector<uint8_t> plain = data_plain(3, 0, {4, 5, 6, 7});
	int32_t n =
	        dru_seal(kKey, 1, plain.data(), static_cast<uint32_t>(plain.size()), record, sizeof record);
	ASSERT_TRUE(loopback_send(peer.fd, record, static_cast<size_t>(n), bound));
	ASSERT_TRUE(loopback_send(peer.fd, record, static_cast<size_t>(n), bound));
	uint8_t buffer[16];
	uint32_t length;
	ASSERT_EQ(0, dru_read(ctx, 3, buffer, sizeof buffer, &length, 2000));
	EXPECT_EQ(4u, length);
	ASSERT_TRUE(wait_until(
	        [&] {
		        DruCounters c;
		        dru_get_counters(ctx, 3, &c);
		        return c.duplicates == 1;
	        },
	        2000));
	EXPECT_EQ(TOVRIN_NO_DATA, dru_read(ctx, 3, buffer, sizeof buffer, &length, 0));
	dru_free(&ctx);
}

TEST(DruInput, TooSmallBufferGives12011AndKeepsTheMessage)
{
	RawPeer peer;
	sockaddr_in6 bound;
	DruContext *ctx = make_context(peer.address, &bound, fast_tuning());
	ASSERT_TRUE(peer.send_plain(data_plain(0, 0, pattern(0, 0, 100)), bound));
	uint8_t buffer[200];
	uint32_t length;
	ASSERT_TRUE(wait_until([&] { return dru_read(ctx, 0, buffer, 50, &length, 0) == TOVRIN_DRU_TOO_BIG; },
	                       2000));
	ASSERT_EQ(0, dru_read(ctx, 0, buffer, sizeof buffer, &length, 0));
	EXPECT_EQ(100u, length);
	dru_free(&ctx);
}

TEST(DruAcks, GapOfThreeIsReportedAtOnce)
{
	RawPeer peer;
	sockaddr_in6 bound;
	DruContext *ctx = make_context(peer.address, &bound, classic_tuning());
	for (uint32_t q = 0; q < 7; q++)
		ASSERT_TRUE(peer.send_plain(data_plain(1, q, {static_cast<uint8_t>(q)}), bound));
	uint32_t read = 0;
	ASSERT_TRUE(wait_until(
	        [&] {
		        uint8_t b[8];
		        uint32_t l;
		        while (read < 7 && dru_read(ctx, 1, b, sizeof b, &l, 0) == 0)
			        read++;
		        return read == 7;
	        },
	        2000));
	ASSERT_TRUE(peer.send_plain(data_plain(1, 10, {10}), bound));
	for (;;) {
		std::vector<uint8_t> p = peer.recv_plain(1000);
		ASSERT_FALSE(p.empty());
		if (p[1] == kAckWithGap) {
			EXPECT_EQ(10u, get_be32(p.data() + 3));
			EXPECT_EQ(7u, get_be32(p.data() + 7 + 4));
			break;
		}
	}
	dru_free(&ctx);
}

TEST(DruAcks, GapReportFastRetransmitsTheMissingFragmentsOnce)
{
	RawPeer peer;
	sockaddr_in6 bound;
	DruContext *ctx = make_context(peer.address, &bound, classic_tuning());
	uint8_t byte = 1;
	for (int i = 0; i < 11; i++)
		ASSERT_EQ(0, dru_write(ctx, 0, nullptr, 0, &byte, 1, 0));
	auto next_data = [&] {
		for (;;) {
			std::vector<uint8_t> p = peer.recv_plain(1000);
			if (p.empty()) return UINT32_MAX;
			if (p[1] == 1) return get_be32(p.data() + 3);
		}
	};
	for (uint32_t q = 0; q < 11; q++)
		ASSERT_EQ(q, next_data());
	uint32_t expected[4] = {7, 0, 0, 0};
	ASSERT_TRUE(peer.send_plain(ack_plain(kAckWithGap, 0, 10, expected), bound));
	// well before any timed retransmission (more than 230 ms away)
	EXPECT_EQ(7u, next_data());
	EXPECT_EQ(8u, next_data());
	EXPECT_EQ(9u, next_data());
	expected[0] = 11;
	ASSERT_TRUE(peer.send_plain(ack_plain(kStatusFlags, 0, 0, expected), bound));
	ASSERT_TRUE(wait_until([&] { return dru_unacknowledged(ctx, 0) == 0; }, 2000));
	DruCounters c;
	dru_get_counters(ctx, 0, &c);
	EXPECT_EQ(3u, c.fast_retransmits);
	EXPECT_EQ(0u, c.slow_retransmits);
	dru_free(&ctx);
}

TEST(DruRetransmit, SlowRetransmissionsBackOffFromTheRoundTripEstimate)
{
	// initial estimate 100 ms: first resend after more than 230 ms, the second 430 ms after that
	RawPeer peer;
	sockaddr_in6 bound;
	DruContext *ctx = make_context(peer.address, &bound, classic_tuning());
	uint8_t byte = 1;
	auto sent = Clock::now();
	ASSERT_EQ(0, dru_write(ctx, 0, nullptr, 0, &byte, 1, 0));
	std::vector<Clock::time_point> times;
	while (times.size() < 3) {
		std::vector<uint8_t> p = peer.recv_plain(2000);
		ASSERT_FALSE(p.empty());
		if (p[1] == 1) times.push_back(Clock::now());
	}
	auto ms = [](Clock::duration d) {
		return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
	};
	EXPECT_LT(ms(times[0] - sent), 100);
	// seen at the receiver, so each interval may lose the delivery delay of its first packet
	constexpr long kSlack = 10;
	EXPECT_GT(ms(times[1] - times[0]), 230 - kSlack);
	EXPECT_LT(ms(times[1] - times[0]), 400);
	EXPECT_GT(ms(times[2] - times[1]), 430 - kSlack);
	EXPECT_LT(ms(times[2] - times[1]), 650);
	DruCounters c;
	dru_get_counters(ctx, 0, &c);
	EXPECT_EQ(2u, c.slow_retransmits);
	dru_free(&ctx);
}

// A data record as the peer sees it: sequence and record counter.
struct Seen {
	uint32_t sequence;
	uint64_t counter;
};

// The next data record within timeout_ms (acknowledgements and status packets skipped).
bool next_data_record(RawPeer &peer, int timeout_ms, Seen *seen)
{
	auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
	while (Clock::now() < end) {
		int left = static_cast<int>(
		        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
		uint8_t record[3100], plain[3100];
		int n = loopback_recv(peer.fd, record, sizeof record, std::max(left, 1));
		if (n <= 0) continue;
		uint64_t counter = 0;
		int32_t m = dru_open(kKey, record, static_cast<uint32_t>(n), plain, sizeof plain, &counter);
		if (m < 7 || plain[1] != 1) continue;
		*seen = {get_be32(plain + 3), counter};
		return true;
	}
	return false;
}

// Adaptive policy on a thin stream: a small fragment goes out a second time (sealed afresh) within
// a fraction of the round trip, unasked; a large one, or any with copying turned off, waits for a
// loss signal (nothing comes before the tail-loss probe, 150 ms after the send at the initial
// 100 ms estimate).
TEST(DruAdaptive, ThinStreamCopiesSmallFragmentsOnceUnasked)
{
	struct Case {
		uint32_t size, copy_max_in_flight;
		bool copied;
	} cases[] = {{8, 8, true}, {256 - 11, 8, true}, {600, 8, false}, {8, 0, false}};
	for (const Case &k : cases) {
		RawPeer peer;
		sockaddr_in6 bound;
		DruTuning tuning = fast_tuning();
		tuning.copy_max_in_flight = k.copy_max_in_flight;
		DruContext *ctx = make_context(peer.address, &bound, tuning);
		std::vector<uint8_t> body = pattern(0, 1, k.size);
		auto sent = Clock::now();
		ASSERT_EQ(0, dru_write(ctx, 0, nullptr, 0, body.data(), k.size, 0));
		Seen first, second;
		ASSERT_TRUE(next_data_record(peer, 1000, &first)) << k.size;
		EXPECT_EQ(0u, first.sequence);
		bool again = next_data_record(peer, 100, &second);
		EXPECT_EQ(k.copied, again)
		        << k.size << " " << k.copy_max_in_flight << " seq " << second.sequence << " after "
		        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
		if (again && k.copied) {
			EXPECT_EQ(0u, second.sequence);
			EXPECT_GT(second.counter, first.counter);
			EXPECT_LT(Clock::now() - sent, std::chrono::milliseconds(60));
			DruCounters c;
			dru_get_counters(ctx, 0, &c);
			EXPECT_EQ(1u, c.fast_retransmits);
		}
		dru_free(&ctx);
	}
}

// Adaptive policy, nothing acknowledged: a timeout resends the oldest fragment alone (its answer
// would show whether the rest are lost), the next one only a retransmission timeout later.
TEST(DruAdaptive, TimeoutResendsTheOldestFragmentAlone)
{
	RawPeer peer;
	sockaddr_in6 bound;
	DruTuning tuning = fast_tuning();
	tuning.copy_max_in_flight = 0;
	DruContext *ctx = make_context(peer.address, &bound, tuning);
	uint8_t byte = 1;
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(0, dru_write(ctx, 0, nullptr, 0, &byte, 1, 0));
	Seen seen;
	for (uint32_t q = 0; q < 3; q++) {
		ASSERT_TRUE(next_data_record(peer, 1000, &seen));
		EXPECT_EQ(q, seen.sequence);
	}
	// the first timeout (300 ms at the initial estimate) resends 0; before it only a tail-loss
	// probe of the newest may come, after it nothing for most of a timeout
	do
		ASSERT_TRUE(next_data_record(peer, 1000, &seen));
	while (seen.sequence == 2);
	EXPECT_EQ(0u, seen.sequence);
	EXPECT_FALSE(next_data_record(peer, 100, &seen)) << seen.sequence;
	DruCounters c;
	dru_get_counters(ctx, 0, &c);
	EXPECT_EQ(1u, c.slow_retransmits);
	dru_free(&ctx);
}

// A fragment resent on inferred loss that the peer then reports twice: either the answer to its first
// copy was lost (the resend was covered by a cumulative acknowledgement, then reported as a
// duplicate), or the first copy came late (the resend was answered by name as new, then the
// original reported as a duplicate). Only the second is reordering and may delay later loss
// detection by the reordering window (here a quarter of a 600 ms round trip); after a lost answer
// the next loss is still resent as soon as a later delivery shows it.
TEST(DruAdaptive, OnlyALateOriginalWidensTheReorderingWindowNotALostAnswer)
{
	constexpr int kPathMs = 600;
	struct Case {
		const char *name;
		uint32_t answered; // the resend the peer names as new, the other is covered cumulatively
		bool window_opens;
	} cases[] = {{"lost answer", 0, false}, {"late original", 1, true}};
	for (const Case &k : cases) {
		RawPeer peer;
		sockaddr_in6 bound;
		DruTuning tuning = fast_tuning();
		tuning.copy_max_in_flight = 0;
		tuning.double_resend_share = 0;
		// no timer or probe may resend anything while the peer holds its answers back
		tuning.adaptive_rto_min_ms = tuning.rto_max_ms = 5000;
		tuning.probe_tenths = 100;
		DruContext *ctx = make_context(peer.address, &bound, tuning);
		std::vector<uint8_t> body = pattern(0, 1, 6 * 1193 - 4);
		auto take = [&](uint32_t count, std::vector<uint32_t> *seen) {
			Seen s;
			while (seen->size() < count && next_data_record(peer, 3000, &s))
				seen->push_back(s.sequence);
		};
		auto ack = [&](uint8_t flags, uint32_t named, uint32_t cumulative) {
			uint32_t expected[4] = {cumulative, 0, 0, 0};
			ASSERT_TRUE(peer.send_plain(ack_plain(flags, 0, named, expected), bound));
		};
		// fragments 0..5; 2..5 are answered after the path's delay, 0 and 1 are not
		ASSERT_EQ(0,
		          dru_write(ctx, 0, nullptr, 0, body.data(), static_cast<uint32_t>(body.size()), 0));
		std::vector<uint32_t> first;
		take(6, &first);
		ASSERT_EQ((std::vector<uint32_t>{0, 1, 2, 3, 4, 5}), first) << k.name;
		std::this_thread::sleep_for(std::chrono::milliseconds(kPathMs));
		for (uint32_t q = 2; q < 6; q++)
			ack(2, q, 0);
		std::vector<uint32_t> resent;
		take(2, &resent);
		ASSERT_EQ((std::vector<uint32_t>{0, 1}), resent) << k.name;
		std::this_thread::sleep_for(std::chrono::milliseconds(kPathMs));
		ack(2, k.answered, 6);
		ack(2, 1, 6); // fragment 1 reported twice
		ASSERT_TRUE(wait_until([&] { return dru_unacknowledged(ctx, 0) == 0; }, 2000));
		// fragments 6..11: 8..11 answered, 6 and 7 not; how soon does 6 come again?
		ASSERT_EQ(0,
		          dru_write(ctx, 0, nullptr, 0, body.data(), static_cast<uint32_t>(body.size()), 0));
		std::vector<uint32_t> second;
		take(6, &second);
		ASSERT_EQ((std::vector<uint32_t>{6, 7, 8, 9, 10, 11}), second) << k.name;
		std::this_thread::sleep_for(std::chrono::milliseconds(kPathMs));
		auto answered = Clock::now();
		for (uint32_t q = 8; q < 12; q++)
			ack(2, q, 6);
		std::vector<uint32_t> again;
		take(1, &again);
		auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - answered)
		                      .count();
		ASSERT_EQ((std::vector<uint32_t>{6}), again) << k.name;
		if (k.window_opens)
			EXPECT_GE(waited, kPathMs / 4 - 10) << k.name;
		else
			EXPECT_LT(waited, kPathMs / 4 - 10) << k.name;
		dru_free(&ctx);
	}
}

// A delay spike sets off a timeout; the answer to the first copy then comes later than any round
// trip after the resend. Which copy it answers is unknown, so the fragments sent along with the
// first copy are not lost on its account: nothing is resent on inferred loss.
TEST(DruAdaptive, LateAnswerToATimedOutFragmentLeavesItsFlightAlone)
{
	RawPeer peer;
	sockaddr_in6 bound;
	DruTuning tuning = fast_tuning();
	tuning.copy_max_in_flight = 0;
	tuning.double_resend_share = 0;
	tuning.adaptive_rto_min_ms = 200;
	tuning.probe_min_ms = 5000;
	DruContext *ctx = make_context(peer.address, &bound, tuning);
	Seen seen;
	uint32_t expected[4] = {1, 0, 0, 0};
	// one fragment answered at once: a round trip of about a millisecond
	uint8_t byte = 1;
	ASSERT_EQ(0, dru_write(ctx, 0, nullptr, 0, &byte, 1, 0));
	ASSERT_TRUE(next_data_record(peer, 1000, &seen));
	ASSERT_TRUE(peer.send_plain(ack_plain(2, 0, 0, expected), bound));
	ASSERT_TRUE(wait_until([&] { return dru_unacknowledged(ctx, 0) == 0; }, 2000));
	// fragments 1..6 in one write, their answers held back until 1 is resent on the timer
	std::vector<uint8_t> body = pattern(0, 1, 6 * 1193 - 4);
	ASSERT_EQ(0, dru_write(ctx, 0, nullptr, 0, body.data(), static_cast<uint32_t>(body.size()), 0));
	for (uint32_t q = 1; q <= 6; q++) {
		ASSERT_TRUE(next_data_record(peer, 1000, &seen));
		ASSERT_EQ(q, seen.sequence);
	}
	ASSERT_TRUE(next_data_record(peer, 1000, &seen));
	ASSERT_EQ(1u, seen.sequence);
	// many round trips later, but well within the next timeout, the first copy's answer
	std::this_thread::sleep_for(std::chrono::milliseconds(40));
	expected[0] = 2;
	ASSERT_TRUE(peer.send_plain(ack_plain(2, 0, 1, expected), bound));
	ASSERT_TRUE(wait_until([&] { return dru_unacknowledged(ctx, 0) == 5; }, 2000));
	bool more = next_data_record(peer, 60, &seen);
	EXPECT_FALSE(more) << seen.sequence;
	DruCounters c;
	dru_get_counters(ctx, 0, &c);
	EXPECT_EQ(0u, c.fast_retransmits);
	EXPECT_EQ(1u, c.slow_retransmits);
	expected[0] = 7;
	ASSERT_TRUE(peer.send_plain(ack_plain(kStatusFlags, 0, 0, expected), bound));
	ASSERT_TRUE(wait_until([&] { return dru_unacknowledged(ctx, 0) == 0; }, 2000));
	dru_free(&ctx);
}

// Once a channel has lately lost a share of its packets at or above the threshold, a fragment
// found lost goes out twice; below it, or with the threshold at 0, once. The peer here claims a
// tenth of 520 fragments lost, then answers the next 520 at once, then leaves one fragment out.
TEST(DruAdaptive, AChannelThatLosesMuchResendsEachLostFragmentTwice)
{
	struct Case {
		uint32_t share; // per mille
		uint32_t copies;
	} cases[] = {{20, 2}, {0, 1}, {200, 1}};
	for (const Case &k : cases) {
		RawPeer peer;
		sockaddr_in6 bound;
		DruTuning tuning = fast_tuning();
		tuning.copy_max_in_flight = 0;
		tuning.double_resend_share = k.share;
		// nothing but inferred loss may resend while the test runs
		tuning.adaptive_rto_min_ms = tuning.rto_max_ms = 5000;
		tuning.probe_min_ms = 5000;
		DruContext *ctx = make_context(peer.address, &bound, tuning);
		uint8_t byte = 7;
		auto ack = [&](uint32_t named, uint32_t cumulative) {
			uint32_t expected[4] = {cumulative, 0, 0, 0};
			ASSERT_TRUE(peer.send_plain(ack_plain(2, 0, named, expected), bound));
		};
		auto fast = [&] {
			DruCounters c;
			dru_get_counters(ctx, 0, &c);
			return c.fast_retransmits;
		};
		for (uint32_t q = 0; q < 520; q++)
			ASSERT_EQ(0, dru_write(ctx, 0, nullptr, 0, &byte, 1, 0));
		// ten at a time, each ten once taken: hundreds of answers at once would overrun the
		// socket's receive buffer while the thread is not scheduled
		for (uint32_t ten = 0; ten < 52; ten++) {
			for (uint32_t q = ten * 10 + 1; q < ten * 10 + 10; q++)
				ack(q, 0);
			ASSERT_TRUE(wait_until([&] { return fast() >= ten + 1; }, 3000))
			        << k.share << " " << ten;
		}
		ack(519, 520);
		ASSERT_TRUE(wait_until([&] { return dru_unacknowledged(ctx, 0) == 0; }, 3000));
		for (uint32_t q = 520; q < 1040; q++)
			ASSERT_EQ(0, dru_write(ctx, 0, nullptr, 0, &byte, 1, 0));
		ack(1039, 1040);
		ASSERT_TRUE(wait_until([&] { return dru_unacknowledged(ctx, 0) == 0; }, 3000));
		// what is still on its way to the peer first, so that the copies have room
		Seen seen;
		while (next_data_record(peer, 100, &seen)) {
		}
		uint64_t before = fast();
		ASSERT_EQ(0, dru_write(ctx, 0, nullptr, 0, &byte, 1, 0));
		ASSERT_EQ(0, dru_write(ctx, 0, nullptr, 0, &byte, 1, 0));
		ack(1041, 1040);
		uint32_t copies = 0;
		while (next_data_record(peer, 300, &seen))
			if (seen.sequence == 1040) copies++;
		// the first send and the resends
		EXPECT_EQ(1 + k.copies, copies) << k.share;
		EXPECT_EQ(k.copies, fast() - before) << k.share;
		dru_free(&ctx);
	}
}

TEST(DruSilence, PeerThatStopsSendingEndsTheContextAndProbesDoNotCount)
{
	RawPeer peer;
	sockaddr_in6 bound;
	DruTuning tuning = fast_tuning();
	tuning.silence_ms = 300;
	auto start = Clock::now();
	DruContext *ctx = make_context(peer.address, &bound, tuning);
	// connectivity probes keep arriving and are answered, but are not traffic
	int answered = 0;
	while (dru_status(ctx) == 0 && Clock::now() - start < std::chrono::seconds(5)) {
		uint8_t probe[200],
		        id[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, static_cast<uint8_t>(answered)};
		uint32_t n = stun_build_probe(probe, sizeof probe, id, "lufrag", "rufrag", kPwd);
		ASSERT_TRUE(loopback_send(peer.fd, probe, n, bound));
		uint8_t answer[200];
		for (;;) {
			int m = loopback_recv(peer.fd, answer, sizeof answer, 200);
			if (m <= 0 || stun_looks_like(answer, static_cast<uint32_t>(m))) {
				StunMessage msg;
				if (m > 0 && stun_parse(answer, static_cast<uint32_t>(m), &msg) &&
				    msg.type == kStunBindingSuccess && memcmp(msg.transaction, id, 12) == 0 &&
				    stun_check_integrity(&msg, kPwd, strlen(kPwd)) &&
				    stun_check_fingerprint(&msg)) {
					StunAttribute attr;
					sockaddr_in6 mapped;
					EXPECT_TRUE(stun_find(&msg, kStunXorMappedAddress, &attr));
					EXPECT_TRUE(stun_decode_xor_address(&msg, &attr, &mapped));
					EXPECT_EQ(peer.address.sin6_port, mapped.sin6_port);
					answered++;
				}
				break;
			}
		}
	}
	EXPECT_EQ(TOVRIN_DRU_TIMEOUT, dru_status(ctx));
	EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
	EXPECT_GT(answered, 2);
	uint8_t buffer[8];
	uint32_t length;
	EXPECT_EQ(TOVRIN_DRU_TIMEOUT, dru_read(ctx, 0, buffer, sizeof buffer, &length, 0));
	EXPECT_EQ(TOVRIN_DRU_TIMEOUT, dru_write(ctx, 0, nullptr, 0, buffer, 1, 0));
	dru_free(&ctx);
}

struct Pair {
	DruContext *a = nullptr, *b = nullptr;
	UdpRelay *relay = nullptr;

	explicit Pair(const RelayConfig &config, const DruTuning &tuning)
	{
		sockaddr_in6 aa, ba;
		int fa = loopback_socket(&aa), fb = loopback_socket(&ba);
		relay = relay_start(&aa, &ba, &config);
		sockaddr_in6 to_b = relay_address_for_a(relay), to_a = relay_address_for_b(relay);
		EXPECT_EQ(0, dru_create(fa, &to_b, nullptr, kKey, kPwd, &tuning, &a));
		EXPECT_EQ(0, dru_create(fb, &to_a, nullptr, kKey, kPwd, &tuning, &b));
	}
	~Pair()
	{
		dru_free(&a);
		dru_free(&b);
		relay_stop(&relay);
	}
};

TEST(DruClose, EverythingAcknowledgedClosesAtOnceAndLingeringDeliversTheRest)
{
	DruTuning tuning = classic_tuning();
	{
		Pair pair(RelayConfig{}, tuning);
		uint8_t byte = 3, buffer[8];
		uint32_t length;
		ASSERT_EQ(0, dru_write(pair.a, 0, nullptr, 0, &byte, 1, 0));
		ASSERT_EQ(0, dru_read(pair.b, 0, buffer, sizeof buffer, &length, 2000));
		DruContext *a = pair.a;
		ASSERT_TRUE(wait_until([&] { return dru_unacknowledged(a, 0) == 0; }, 2000));
		auto start = Clock::now();
		dru_close(&pair.a);
		EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(400));
	}
	{
		// a lossy path: the last message still arrives because close waits for its ack
		RelayConfig lossy;
		lossy.loss = 0.2;
		lossy.seed = 7;
		DruTuning lingering = tuning;
		lingering.linger_ms = DruTuning{}.linger_ms;
		Pair pair(lossy, lingering);
		std::vector<uint8_t> body = pattern(1, 1, 20000);
		ASSERT_EQ(0, dru_write(pair.a, 1, nullptr, 0, body.data(), static_cast<uint32_t>(body.size()),
		                       0));
		dru_close(&pair.a);
		std::vector<uint8_t> buffer(30000);
		uint32_t length;
		ASSERT_EQ(0, dru_read(pair.b, 1, buffer.data(), static_cast<uint32_t>(buffer.size()), &length,
		                      3000));
		EXPECT_EQ(body.size(), length);
	}
}

TEST(DruClose, SilentPeerClosesWithinTheLingerLimit)
{
	RawPeer silent;
	sockaddr_in6 bound;
	DruTuning tuning = classic_tuning();
	tuning.linger_ms = 600;
	DruContext *ctx = make_context(silent.address, &bound, tuning);
	uint8_t byte = 1;
	ASSERT_EQ(0, dru_write(ctx, 0, nullptr, 0, &byte, 1, 0));
	auto start = Clock::now();
	dru_close(&ctx);
	auto spent = Clock::now() - start;
	EXPECT_GE(spent, std::chrono::milliseconds(600));
	EXPECT_LT(spent, std::chrono::milliseconds(1500));
	EXPECT_EQ(nullptr, ctx);
}

// Whole messages that arrive unread are counted, also across the wrap of the wire's 32-bit
// sequence field, and the count falls as the reader takes them.
TEST(DruWaiting, CountsWholeUnreadMessagesAndFallsAsTheyAreRead)
{
	// one, several and exactly-one-fragment messages, so that runs of fragments are walked
	const std::vector<uint32_t> sizes = {100, 3000, 1189, 5000, 1};
	for (uint64_t first : {uint64_t{0}, uint64_t{0xFFFFFFFF} - 3}) {
		DruTuning tuning = fast_tuning();
		tuning.first_sequence = first;
		Pair pair(RelayConfig{}, tuning);
		Transport *receiver = transport_create_dru(pair.b);
		pair.b = nullptr;
		EXPECT_EQ(0u, receiver->messages_waiting(receiver, 2));
		for (uint32_t i = 0; i < sizes.size(); i++) {
			std::vector<uint8_t> body = pattern(2, i, sizes[i]);
			ASSERT_EQ(0, dru_write(pair.a, 2, nullptr, 0, body.data(), sizes[i], 1000));
		}
		const uint32_t total = static_cast<uint32_t>(sizes.size());
		ASSERT_TRUE(
		        wait_until([&] { return receiver->messages_waiting(receiver, 2) == total; }, 3000))
		        << "first " << first << ": " << receiver->messages_waiting(receiver, 2);
		EXPECT_EQ(0u, receiver->messages_waiting(receiver, 1));
		EXPECT_EQ(0u, receiver->messages_waiting(receiver, kDruChannels));
		std::vector<uint8_t> buffer(8000);
		for (uint32_t i = 0; i < total; i++) {
			uint32_t length = 0;
			ASSERT_EQ(0, receiver->read(receiver, 2, buffer.data(),
			                            static_cast<uint32_t>(buffer.size()), &length, 0));
			ASSERT_EQ(sizes[i], length);
			EXPECT_EQ(0, memcmp(buffer.data(), pattern(2, i, sizes[i]).data(), length)) << i;
			EXPECT_EQ(total - i - 1, receiver->messages_waiting(receiver, 2));
		}
		receiver->free(&receiver);
	}
}

// A message with a fragment still missing is not counted, nor is anything behind it; the
// missing fragment makes both count.
TEST(DruWaiting, StopsAtTheFirstMissingFragment)
{
	RawPeer peer;
	sockaddr_in6 bound;
	DruContext *ctx = make_context(peer.address, &bound, fast_tuning());
	// message A is sequence 0; B takes 1 to 3 (3000 bytes); C is sequence 4
	std::vector<uint8_t> b = data_plain(0, 1, pattern(0, 1, 3000));
	auto fragment = [&](uint32_t index) {
		uint32_t begin = 7 + index * kDruFragmentData;
		uint32_t end = std::min<uint32_t>(static_cast<uint32_t>(b.size()), begin + kDruFragmentData);
		std::vector<uint8_t> p = {1, 1, 0, 0, 0, 0, 0};
		put_be32(p.data() + 3, 1 + index);
		p.insert(p.end(), b.begin() + begin, b.begin() + end);
		return p;
	};
	ASSERT_TRUE(peer.send_plain(fragment(0), bound));
	ASSERT_TRUE(peer.send_plain(fragment(2), bound));
	ASSERT_TRUE(peer.send_plain(data_plain(0, 4, {4}), bound));
	// A last: loopback keeps the order, so once A counts the others have been processed too
	ASSERT_TRUE(peer.send_plain(data_plain(0, 0, {0}), bound));
	ASSERT_TRUE(wait_until([&] { return dru_messages_waiting(ctx, 0) == 1; }, 2000));
	ASSERT_TRUE(peer.send_plain(fragment(1), bound));
	ASSERT_TRUE(wait_until([&] { return dru_messages_waiting(ctx, 0) == 3; }, 2000))
	        << dru_messages_waiting(ctx, 0);
	uint8_t buffer[4000];
	uint32_t length;
	for (uint32_t expected : {1u, 3000u, 1u}) {
		ASSERT_EQ(0, dru_read(ctx, 0, buffer, sizeof buffer, &length, 0));
		EXPECT_EQ(expected, length);
	}
	EXPECT_EQ(0u, dru_messages_waiting(ctx, 0));
	dru_free(&ctx);
}

// The time since the last datagram grows while the peer is silent (STUN probes do not count) and
// falls once a datagram arrives; a plain-datagram transport counts from its creation.
TEST(DruWaiting, TimeSinceReceiveGrowsInSilenceAndFallsOnArrival)
{
	RawPeer peer;
	sockaddr_in6 bound;
	DruContext *ctx = make_context(peer.address, &bound, fast_tuning());
	Transport *t = transport_create_dru(ctx);
	ASSERT_TRUE(wait_until([&] { return t->ms_since_receive(t) >= 150; }, 2000));
	uint8_t probe[200], answer[200], id[12] = {7};
	uint32_t n = stun_build_probe(probe, sizeof probe, id, "lufrag", "rufrag", kPwd);
	ASSERT_TRUE(loopback_send(peer.fd, probe, n, bound));
	for (;;) {
		int m = loopback_recv(peer.fd, answer, sizeof answer, 1000);
		ASSERT_GT(m, 0) << "probe not answered";
		if (stun_looks_like(answer, static_cast<uint32_t>(m))) break;
	}
	uint32_t silent = t->ms_since_receive(t);
	EXPECT_GE(silent, 150u);
	uint32_t expected[4] = {0, 0, 0, 0};
	ASSERT_TRUE(peer.send_plain(ack_plain(kStatusFlags, 0, 0, expected), bound));
	ASSERT_TRUE(wait_until([&] { return t->ms_since_receive(t) < silent; }, 2000));
	EXPECT_LT(dru_ms_since_receive(ctx), 150u);
	t->free(&t);

	sockaddr_in6 address;
	int fd = loopback_socket(&address);
	Transport *plain = transport_create_udp(fd, &peer.address, nullptr);
	EXPECT_EQ(0u, plain->messages_waiting(plain, 0));
	EXPECT_LT(plain->ms_since_receive(plain), 150u);
	ASSERT_TRUE(wait_until([&] { return plain->ms_since_receive(plain) >= 30; }, 2000));
	plain->free(&plain);
}

// Counting from a third thread while the reader takes messages and the thread refills the ring
// (ThreadSanitizer checks that it reads nothing racily).
TEST(DruWaiting, CountingFromAnotherThreadWhileReadingAndReceiving)
{
	Pair pair(RelayConfig{}, fast_tuning());
	constexpr uint32_t kMessages = 3000;
	std::atomic<bool> done{false};
	std::atomic<uint32_t> highest{0};
	std::thread watcher([&] {
		while (!done.load()) {
			uint32_t n = dru_messages_waiting(pair.b, 0);
			if (n > highest.load()) highest.store(n);
			std::this_thread::yield();
		}
	});
	std::thread writer([&] {
		for (uint32_t i = 0; i < kMessages; i++) {
			std::vector<uint8_t> body = pattern(0, i, 1 + i % 2500);
			if (dru_write(pair.a, 0, nullptr, 0, body.data(), static_cast<uint32_t>(body.size()),
			              5000) != 0)
				return;
		}
	});
	std::vector<uint8_t> buffer(4000);
	uint32_t read = 0;
	for (; read < kMessages; read++) {
		uint32_t length;
		if (dru_read(pair.b, 0, buffer.data(), static_cast<uint32_t>(buffer.size()), &length, 5000) !=
		    0)
			break;
		if (length != 1 + read % 2500) break;
	}
	writer.join();
	done.store(true);
	watcher.join();
	EXPECT_EQ(kMessages, read);
	// never more messages than a full ring holds, and nothing left once all are read
	EXPECT_LE(highest.load(), kDruRingSlots);
	EXPECT_EQ(0u, dru_messages_waiting(pair.b, 0));
}

} // namespace

namespace
{

struct Snapshot {
	DruCounters counters[kDruChannels];
	uint32_t unacknowledged[kDruChannels], waiting[kDruChannels];
	uint32_t rtt;
};

Snapshot snapshot(DruContext *ctx)
{
	Snapshot s;
	for (uint32_t c = 0; c < kDruChannels; c++) {
		dru_get_counters(ctx, c, &s.counters[c]);
		s.unacknowledged[c] = dru_unacknowledged(ctx, c);
		s.waiting[c] = dru_messages_waiting(ctx, c);
	}
	s.rtt = dru_rtt_us(ctx);
	return s;
}

// Datagrams a peer really sent, captured and replayed from another address after the peer fell
// silent, neither keep the transport alive past its silence limit nor change anything in it.
TEST(DruReplay, CapturedDatagramsReplayedFromElsewhereChangeNothingAndDoNotKeepItAlive)
{
	sockaddr_in6 a_addr, b_addr;
	int fa = loopback_socket(&a_addr), fb = loopback_socket(&b_addr);
	RelayConfig clean;
	UdpRelay *relay = relay_start(&a_addr, &b_addr, &clean);
	ASSERT_NE(nullptr, relay);
	sockaddr_in6 to_b = relay_address_for_a(relay), to_a = relay_address_for_b(relay);
	DruTuning tuning = fast_tuning();
	tuning.silence_ms = 400;
	DruContext *a = nullptr, *b = nullptr;
	ASSERT_EQ(0, dru_create(fa, &to_b, nullptr, kKey, kPwd, &tuning, &a));
	ASSERT_EQ(0, dru_create(fb, &to_a, nullptr, kKey, kPwd, &tuning, &b));
	// traffic both ways, so that the capture holds data, acknowledgements and status packets
	std::vector<uint8_t> buffer(4000);
	uint32_t length;
	for (uint32_t i = 0; i < 10; i++) {
		std::vector<uint8_t> body = pattern(1, i, 1 + i * 300);
		ASSERT_EQ(0,
		          dru_write(b, 1, nullptr, 0, body.data(), static_cast<uint32_t>(body.size()), 1000));
		ASSERT_EQ(0,
		          dru_read(a, 1, buffer.data(), static_cast<uint32_t>(buffer.size()), &length, 2000));
		ASSERT_EQ(0,
		          dru_write(a, 2, nullptr, 0, body.data(), static_cast<uint32_t>(body.size()), 1000));
		ASSERT_EQ(0,
		          dru_read(b, 2, buffer.data(), static_cast<uint32_t>(buffer.size()), &length, 2000));
	}
	ASSERT_TRUE(wait_until([&] { return dru_unacknowledged(a, 2) == 0 && dru_unacknowledged(b, 1) == 0; },
	                       2000));
	uint8_t captured[14][RELAY_CAPTURE_BYTES];
	uint32_t sizes[14];
	ASSERT_EQ(14u, relay_captured(relay, 1, captured, sizes, 14));
	RelayConfig dark;
	dark.blackhole = true;
	relay_set_config(relay, &dark);
	// a's own status packets now vanish; let whatever was in flight settle first
	ASSERT_TRUE(wait_until([&] { return dru_ms_since_receive(a) >= 100; }, 2000));
	Snapshot before = snapshot(a);
	RawPeer elsewhere;
	auto silent_since = Clock::now() - std::chrono::milliseconds(dru_ms_since_receive(a));
	uint32_t rounds = 0;
	while (dru_status(a) == 0 && Clock::now() - silent_since < std::chrono::seconds(5)) {
		for (uint32_t i = 0; i < 14; i++)
			ASSERT_TRUE(loopback_send(elsewhere.fd, captured[i], sizes[i], a_addr));
		rounds++;
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		EXPECT_GE(dru_ms_since_receive(a), 100u) << "a replay counted as traffic";
	}
	EXPECT_EQ(TOVRIN_DRU_TIMEOUT, dru_status(a));
	EXPECT_GE(rounds, 2u);
	// well before the 5 s bound: the replays did not extend the silence
	EXPECT_LT(Clock::now() - silent_since, std::chrono::milliseconds(400 + 1500));
	Snapshot after = snapshot(a);
	for (uint32_t c = 0; c < kDruChannels; c++) {
		EXPECT_EQ(before.counters[c].duplicates, after.counters[c].duplicates) << c;
		EXPECT_EQ(before.counters[c].fast_retransmits, after.counters[c].fast_retransmits) << c;
		EXPECT_EQ(before.counters[c].slow_retransmits, after.counters[c].slow_retransmits) << c;
		EXPECT_EQ(before.unacknowledged[c], after.unacknowledged[c]) << c;
		EXPECT_EQ(before.waiting[c], after.waiting[c]) << c;
	}
	EXPECT_EQ(before.rtt, after.rtt);
	dru_free(&a);
	dru_free(&b);
	relay_stop(&relay);
}

// Closing ends as soon as nothing more can be delivered: the peer is gone with data of ours still
// unacknowledged (its last acknowledgements lost), or it has closed after acknowledging everything.
TEST(DruClose, PeerGoneOrDoneEndsLingeringLongBeforeTheLimit)
{
	for (bool unacknowledged : {true, false}) {
		DruTuning tuning = fast_tuning();
		tuning.linger_ms = 5000;
		Pair pair(RelayConfig{}, tuning);
		uint8_t byte = 1, buffer[8];
		uint32_t length;
		ASSERT_EQ(0, dru_write(pair.a, 0, nullptr, 0, &byte, 1, 0));
		ASSERT_EQ(0, dru_read(pair.b, 0, buffer, sizeof buffer, &length, 2000));
		DruContext *a = pair.a;
		ASSERT_TRUE(wait_until([&] { return dru_unacknowledged(a, 0) == 0; }, 2000));
		// the peer acknowledges and goes; with the path dark its acknowledgements never arrive
		if (unacknowledged) {
			RelayConfig dark;
			dark.blackhole = true;
			relay_set_config(pair.relay, &dark);
			ASSERT_EQ(0, dru_write(pair.a, 0, nullptr, 0, &byte, 1, 0));
		}
		dru_free(&pair.b);
		auto start = Clock::now();
		dru_close(&pair.a);
		EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500)) << unacknowledged;
	}
}

} // namespace
