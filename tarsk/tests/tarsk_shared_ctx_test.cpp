// One TLS context shared by connections on several threads at once, on both sides.
// test-labels: integration threads
#include "tarsk_support.h"

#include <atomic>

namespace
{

using namespace tarsk_test;

TEST(SharedContext, ClientsOnSeveralThreadsShareOneContext)
{
	ignore_sigpipe();
	constexpr int kClients = 4;
	// The server context and the client context are each created once and used by every thread.
	tarsk_tls_ctx *server_tls = server_ctx();
	tarsk_tls_ctx *client_tls = client_ctx();
	Listener listener;
	std::atomic<int> served{0};

	// Each accepted connection is served on its own thread with the shared server context.
	std::thread acceptor([&] {
		std::vector<std::thread> workers;
		for (int i = 0; i < kClients; i++) {
			tarsk_conn *s = nullptr;
			// On a failed accept the loop stops, so the acceptor does not wait for clients that
			// will never arrive.
			if (tarsk_accept(server_tls, listener.conn, &s, TARSK_WSS, 10000) != TARSK_OK) break;
			// `s` is captured by value, so each worker owns and closes its own connection.
			workers.emplace_back([s, &served] {
				const char *origins[] = {"example.org"};
				if (tarsk_ws_accept(s, origins, 1, true, 5000) == TARSK_OK) {
					char buf[65];
					uint8_t op = 0;
					// Up to 64 bytes are read into a 65-byte buffer, then the message is echoed
					// back with the same opcode.
					int32_t n = tarsk_ws_read(s, buf, 64, &op, 5000);
					if (n > 0 && tarsk_ws_write(s, buf, size_t(n), op) == TARSK_OK)
						served++;
				}
				tarsk_close(s);
			});
		}
		for (auto &w : workers)
			w.join();
	});

	std::atomic<int> ok{0};
	std::vector<std::thread> clients;
	for (int i = 0; i < kClients; i++) {
		clients.emplace_back([&, i] {
			tarsk_conn *c = tarsk_new_conn();
			std::string text = "client " + std::to_string(i);
			// A zeroed 65-byte buffer leaves a terminator after up to 64 bytes, so `text == buf`
			// compares the whole echo.
			char buf[65] = {};
			uint8_t op = 0;
			// The chain stops at the first failing step. The close below runs either way.
			if (tarsk_connect(client_tls, c, TARSK_WSS, "127.0.0.1", listener.port, true, nullptr,
			                  0, 10000) == TARSK_OK &&
			    tarsk_ws_connect(c, "/", "https://example.org", 5000, nullptr) == TARSK_OK &&
			    tarsk_ws_write(c, text.data(), text.size(), TARSK_WS_TEXT) == TARSK_OK &&
			    tarsk_ws_read(c, buf, 64, &op, 5000) == int32_t(text.size()) && text == buf)
				ok++;
			tarsk_close(c);
		});
	}
	for (auto &t : clients)
		t.join();
	// The acceptor is joined last because it waits on every worker it started.
	acceptor.join();
	// Every client must get its own text back, and every worker must count one echo.
	EXPECT_EQ(ok.load(), kClients);
	EXPECT_EQ(served.load(), kClients);
	tarsk_free_tls_ctx(client_tls);
	tarsk_free_tls_ctx(server_tls);
}

} // namespace
