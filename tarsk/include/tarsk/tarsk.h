/* The tarsk library: sockets, TLS, HTTP/1.1 and WebSocket. */
#ifndef TARSK_TARSK_H
#define TARSK_TARSK_H

#include <tarsk/http.h>
#include <tarsk/net.h>
#include <tarsk/status.h>
#include <tarsk/tls.h>
#include <tarsk/ws.h>

#endif
