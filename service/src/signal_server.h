// The signalling endpoint: authenticates WebSocket connections by session id and relays the
// signalling actions between the client and host connections that name each other.
#pragma once

#include "seed.h"

#include <cstdint>
#include <tarsk/tarsk.h>

namespace service
{

struct SignalServer;

// Durations and limits of one endpoint; tests may shorten them per server.
struct SignalServerTuning {
	int32_t handshake_ms = 10000; // TLS handshake, then the upgrade request, each within this
	int32_t poll_ms = 20;
	int32_t idle_ms = 200000; // clients ping every 60 s
	int32_t accept_ms = 200;
	int32_t max_connections = 128;
	size_t max_outgoing = 256;               // messages queued for one connection
	size_t max_attempts_per_connection = 64; // open offers of one client connection
};

struct SignalServerOptions {
	const char *bind_ip4;
	uint16_t port;
	tarsk_tls_ctx *tls; // null: plain WebSocket
	bool quiet;
	SignalServerTuning tuning{};
};

// Listens and starts the accept thread; null with a reason on failure. The store is copied.
SignalServer *signal_server_start(const SignalServerOptions *options, const UserStore &store,
                                  std::string *error);
uint16_t signal_server_port(const SignalServer *server);
int32_t signal_server_connections(SignalServer *server);
int32_t signal_server_hosts(SignalServer *server);
// Tells every connection that the service goes away (close code 1001), joins every thread.
void signal_server_stop(SignalServer **server);

} // namespace service
