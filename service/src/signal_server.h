// The signalling endpoint and the web API on one port: authenticates WebSocket connections by
// session id and relays the signalling actions between the client and host connections that
// name each other; plain HTTP requests go to the API. One event loop thread serves every
// connection and, when asked, the STUN sockets.
#pragma once

#include "seed.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace service
{

struct SignalServer;

// Durations and limits of one endpoint; tests may shorten them per server.
struct SignalServerTuning {
	int32_t handshake_ms = 10000;            // from accepting to the upgrade answered (TLS included)
	int32_t idle_s = 200;                    // nothing valid heard (clients ping every 60 s)
	int32_t ping_s = 90;                     // the service pings a connection quiet for this long
	int32_t max_connections = 20000;         // further bound by the open-file limit
	int32_t max_per_address = 64;            // IPv4 address or IPv6 /64
	int32_t max_per_user = 16;               // WebSocket connections of one user
	size_t max_outgoing_bytes = 262144;      // queued for one connection; past it the peer is closed
	size_t max_attempts_per_connection = 64; // open offers of one client connection
	int32_t send_buffer_bytes = 0;           // kernel send buffer of each connection; 0: the default
	uint32_t stun_per_second = 50;           // STUN answers per source address
	uint32_t stun_burst = 100;
	bool libuv_loop = true; // libuv's epoll loop where the library's plugin for it is installed
};

// TLS through files; absent: plain WebSocket.
struct SignalServerTls {
	const char *cert_path;
	const char *key_path;
};

struct SignalServerOptions {
	const char *bind_ip4;
	uint16_t port;
	const SignalServerTls *tls;
	bool quiet;
	SignalServerTuning tuning{};
	bool stun = false;
	const char *stun_ip4 = nullptr; // null or "": no IPv4 STUN
	const char *stun_ip6 = nullptr; // null or "": no IPv6 STUN
	uint16_t stun_port = 0;         // 0 picks one free on both families
};

class Api;

// Listens and starts the loop thread; null with a reason on failure. The web API is served on
// the same port; the api outlives the server.
SignalServer *signal_server_start(const SignalServerOptions *options, Api *api, std::string *error);
// The same over a private in-memory store filled from a seed's users.
SignalServer *signal_server_start(const SignalServerOptions *options, const UserStore &store,
                                  std::string *error);
uint16_t signal_server_port(const SignalServer *server);
uint16_t signal_server_stun_port(const SignalServer *server); // 0 without STUN
uint64_t signal_server_stun_answered(const SignalServer *server);
int32_t signal_server_connections(SignalServer *server);
int32_t signal_server_hosts(SignalServer *server);

// "libuv" or "poll": which event loop serves the connections.
const char *signal_server_loop(const SignalServer *server);
// Tells every connection that the service goes away (close code 1001) and closes everything
// within about half a second, then joins the loop thread.
void signal_server_stop(SignalServer **server);

} // namespace service
