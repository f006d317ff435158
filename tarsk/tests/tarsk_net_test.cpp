// Sockets on loopback: connect, accept, time-outs, closes, and writes larger than the socket buffers.
// test-labels: integration
#include "internal.h"
#include "tarsk_support.h"

#include <atomic>
#include <chrono>

namespace
{

using namespace tarsk_test;

// Builds a connected loopback pair on an ephemeral port. A test that closes `server` itself sets
// it to null so the destructor does not close it a second time.
struct Pair {
	net_ctx *listener = nullptr, *client = nullptr, *server = nullptr;
	Pair()
	{
		// Ignoring SIGPIPE makes writes to a closed peer come back as errors.
		ignore_sigpipe();
		EXPECT_EQ(net_listen(&listener, "127.0.0.1", 0), TARSK_OK);
		EXPECT_EQ(net_connect(&client, "127.0.0.1", local_port(listener), 2000), TARSK_OK);
		EXPECT_EQ(net_accept(listener, &server, 2000), TARSK_OK);
	}
	~Pair()
	{
		net_close(client);
		net_close(server);
		net_close(listener);
	}
};

TEST(Net, ConnectToAClosedPortFailsAndLeavesNothing)
{
	net_ctx *l = nullptr;
	ASSERT_EQ(net_listen(&l, "127.0.0.1", 0), TARSK_OK);
	uint16_t port = local_port(l);
	net_close(l);
	// A non-null starting value shows that a failed connect writes null into the handle.
	net_ctx *c = reinterpret_cast<net_ctx *>(0x1);
	tarsk_status st = net_connect(&c, "127.0.0.1", port, 2000);
	EXPECT_TRUE(st == TARSK_E_CONNECT_INCOMPLETE || st == TARSK_E_TIMEOUT) << tarsk_status_name(st);
	EXPECT_EQ(c, nullptr);
	// An address that is not numeric is refused with INVALID_ARGS.
	EXPECT_EQ(net_connect(&c, "not-an-address", port, 100), TARSK_E_INVALID_ARGS);
}

TEST(Net, ZeroTimeoutReadReturnsAtOnce)
{
	Pair p;
	char b;
	auto start = std::chrono::steady_clock::now();
	// A zero timeout with no data waiting returns TIMEOUT at once instead of blocking.
	EXPECT_EQ(net_read(p.client, &b, 1, 0), TARSK_E_TIMEOUT);
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
	// A zero-length read succeeds at once even with a 5000 ms timeout.
	EXPECT_EQ(net_read(p.client, nullptr, 0, 5000), TARSK_OK);
	EXPECT_EQ(net_poll(p.client, 1, 0), TARSK_OK);
	EXPECT_EQ(net_poll(p.client, 0, 0), TARSK_E_TIMEOUT);
}

TEST(Net, ExactReadsAcrossSeveralSends)
{
	Pair p;
	ASSERT_EQ(net_write(p.server, "hel", 3), TARSK_OK);
	// The second half is sent from another thread. The read must therefore keep waiting until all
	// 6 bytes arrive, not return after the first 3.
	std::thread later([&] { net_write(p.server, "lo!", 3); });
	// Seven zeroed bytes leave a terminator after the six read bytes for STREQ.
	char buf[7] = {};
	EXPECT_EQ(net_read(p.client, buf, 6, 5000), TARSK_OK);
	later.join();
	EXPECT_STREQ(buf, "hello!");
}

TEST(Net, PeerClosingWhileReadWaitsGivesPeerClosed)
{
	Pair p;
	std::thread closer([&] {
		net_close(p.server);
		// Set to null so Pair's destructor skips the socket closed here.
		p.server = nullptr;
	});
	char buf[4];
	EXPECT_EQ(net_read(p.client, buf, 4, 5000), TARSK_E_PEER_CLOSED);
	closer.join();
	// Writing to the closed peer fails instead of raising SIGPIPE.
	tarsk_status st = TARSK_OK;
	// The first writes may still land in the local send buffer before the reset is noticed, so up
	// to 100 attempts are made until one fails.
	for (int i = 0; i < 100 && st == TARSK_OK; i++)
		st = net_write(p.client, "xxxxxxxx", 8);
	EXPECT_EQ(st, TARSK_E_SEND);
}

// Far more than both socket buffers: the writer waits for the reader instead of failing.
TEST(Net, LargeWriteWaitsForTheReader)
{
	Pair p;
	const size_t n = 8 << 20;
	std::vector<uint8_t> data(n);
	for (size_t i = 0; i < n; i++)
		data[i] = uint8_t(i * 31 + (i >> 12));
	std::vector<uint8_t> got(n);
	// It starts at 1, not at TARSK_OK, so a read that never stored its result fails the check.
	std::atomic<tarsk_status> read_status{1};
	std::thread reader([&] { read_status = net_read(p.server, got.data(), n, 5000); });
	EXPECT_EQ(net_write(p.client, data.data(), n), TARSK_OK);
	reader.join();
	EXPECT_EQ(read_status.load(), TARSK_OK);
	EXPECT_EQ(got, data);
}

TEST(Net, WriteToAPeerThatNeverReadsTimesOut)
{
	Pair p;
	// Lowering the 30000 ms default to 50 ms makes the 16 MiB write give up quickly, because the
	// server end never reads.
	EXPECT_EQ(p.client->write_wait_ms, 30000); // the default
	p.client->write_wait_ms = 50;
	std::vector<uint8_t> data(16 << 20);
	EXPECT_EQ(net_write(p.client, data.data(), data.size()), TARSK_E_TIMEOUT);
}

TEST(Net, ResolvesLocalhost)
{
	if (!localhost_resolves()) GTEST_SKIP() << "this system does not resolve \"localhost\"";
	// 16 bytes hold the longest dotted IPv4 text, 15 characters, plus its terminator.
	char ip[16];
	EXPECT_EQ(net_getip4("localhost", ip, sizeof ip), TARSK_OK);
	EXPECT_STREQ(ip, "127.0.0.1");
}

TEST(Net, ListenResolveAndNullHandles)
{
	net_ctx *a = nullptr, *b = nullptr;
	ASSERT_EQ(net_listen(&a, "127.0.0.1", 0), TARSK_OK);
	// A second bind to a port that is in use fails with BIND and leaves the handle null.
	EXPECT_EQ(net_listen(&b, "127.0.0.1", local_port(a)), TARSK_E_BIND);
	EXPECT_EQ(b, nullptr);
	net_ctx *none = nullptr;
	// No connection is pending, so a zero-timeout accept returns TIMEOUT at once.
	EXPECT_EQ(net_accept(a, &none, 0), TARSK_E_TIMEOUT);
	net_close(a);

	char ip[16];
	EXPECT_EQ(net_getip4("127.0.0.1", ip, sizeof ip), TARSK_OK);
	EXPECT_STREQ(ip, "127.0.0.1");
	// A label over 63 characters fails inside the resolver, so no query leaves the machine.
	EXPECT_EQ(net_getip4((std::string(70, 'a') + ".invalid").c_str(), ip, sizeof ip), TARSK_E_RESOLVE);

	// These are the Linux values of EAGAIN, EINPROGRESS and EBADF.
	EXPECT_EQ(net_would_block(), 11);
	EXPECT_EQ(net_in_progress(), 115);
	EXPECT_EQ(net_bad_fd(), 9);
	// Each close and free call accepts null.
	net_close(nullptr);
	tls_close(nullptr);
	tarsk_close(nullptr);
	tarsk_free_tls_ctx(nullptr);
}

} // namespace
