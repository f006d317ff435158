// Transport records over a DRU context or a plain socket.
#include "transport.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "dru.h"
#include "udp.h"
#include "vyr/memory.h"
#include "vyr/thread.h"

namespace tovrin
{

namespace
{

// transport_create_udp copies this into datagram_size, and udp_transport_write splits its output
// by that value.
constexpr uint32_t kUdpDatagram = 1200;

// The DRU entries pass each call straight to the context taken over at creation.
int32_t dru_transport_read(Transport *t, uint32_t channel, void *buffer, uint32_t size, uint32_t *length,
                           int32_t timeout_ms)
{
	return dru_read(t->dru, channel, buffer, size, length, timeout_ms);
}

int32_t dru_transport_write(Transport *t, uint32_t channel, const void *header, uint32_t header_size,
                            const void *data, uint32_t data_size, int32_t timeout_ms)
{
	return dru_write(t->dru, channel, header, header_size, data, data_size, timeout_ms);
}

uint32_t dru_transport_ms_since_receive(Transport *t)
{
	return dru_ms_since_receive(t->dru);
}

uint32_t dru_transport_messages_waiting(Transport *t, uint32_t channel)
{
	return dru_messages_waiting(t->dru, channel);
}

// A plain-socket transport cannot read. It reports zero length and TOVRIN_UNSUPPORTED.
int32_t udp_transport_read(Transport *, uint32_t, void *, uint32_t, uint32_t *length, int32_t)
{
	if (length) *length = 0;
	return TOVRIN_UNSUPPORTED;
}

// No reliability and no framing: header and data go out back to back in datagrams.
int32_t udp_transport_write(Transport *t, uint32_t, const void *header, uint32_t header_size,
                            const void *data, uint32_t data_size, int32_t)
{
	// datagram_size must not exceed this buffer; transport_create_udp sets it to the same 1200.
	uint8_t datagram[kUdpDatagram];
	const uint8_t *parts[2] = {static_cast<const uint8_t *>(header), static_cast<const uint8_t *>(data)};
	uint32_t sizes[2] = {header ? header_size : 0, data ? data_size : 0};
	uint32_t used = 0;
	for (int p = 0; p < 2; p++) {
		for (uint32_t offset = 0; offset < sizes[p];) {
			// Header and data are packed as one stream. With a 16-byte header and 2000 data bytes,
			// the first datagram holds the header and 1184 data bytes, and the last 816 go out
			// after the loop.
			uint32_t take = std::min(t->datagram_size - used, sizes[p] - offset);
			memcpy(datagram + used, parts[p] + offset, take);
			used += take;
			offset += take;
			if (used == t->datagram_size) {
				int32_t status = udp_send(t->fd, datagram, used, &t->peer, &t->local);
				// A failed send ends the write; datagrams already sent stay sent.
				if (status != 0) return status;
				used = 0;
			}
		}
	}
	return used ? udp_send(t->fd, datagram, used, &t->peer, &t->local) : 0;
}

uint32_t udp_transport_ms_since_receive(Transport *t)
{
	uint64_t now = VYR_Timestamp();
	// This is counted from creation because nothing is ever received. A clock earlier than created
	// gives 0, and the result is capped at UINT32_MAX.
	uint64_t ms = now > t->created[0] ? (now - t->created[0]) / 1000 : 0;
	return static_cast<uint32_t>(std::min<uint64_t>(ms, UINT32_MAX));
}

uint32_t udp_transport_messages_waiting(Transport *, uint32_t)
{
	return 0;
}

void transport_free(Transport **handle)
{
	Transport *t = handle ? *handle : nullptr;
	if (!t) return;
	*handle = nullptr;
	for (void *&buffer : t->recv_buffers) {
		VYR_Free(buffer);
		buffer = nullptr;
	}
	if (t->dru) dru_close(&t->dru);
	if (t->fd >= 0) close(t->fd);
	VYR_MutexDestroy(&t->mutex);
	VYR_Free(t);
}

Transport *allocate(int32_t mode)
{
	Transport *t = static_cast<Transport *>(VYR_Alloc(1, sizeof(Transport)));
	t->mode = mode;
	// An fd of -1 keeps transport_free from closing a socket for DRU transports.
	t->fd = -1;
	t->mutex = VYR_MutexCreate();
	t->created[0] = t->created[1] = VYR_Timestamp();
	// Owners release the record through t->free, which both create functions get from here.
	t->free = transport_free;
	return t;
}

} // namespace

Transport *transport_create_dru(DruContext *dru)
{
	Transport *t = allocate(kTransportDru);
	t->dru = dru;
	t->read = dru_transport_read;
	t->write = dru_transport_write;
	t->ms_since_receive = dru_transport_ms_since_receive;
	t->messages_waiting = dru_transport_messages_waiting;
	return t;
}

// The transport owns fd from here on, and transport_free closes it. local may be null.
Transport *transport_create_udp(int fd, const sockaddr_in6 *peer, const in6_pktinfo *local)
{
	Transport *t = allocate(kTransportUdp);
	t->fd = fd;
	t->peer = *peer;
	if (local) t->local = *local;
	t->datagram_size = kUdpDatagram;
	t->read = udp_transport_read;
	t->write = udp_transport_write;
	t->ms_since_receive = udp_transport_ms_since_receive;
	t->messages_waiting = udp_transport_messages_waiting;
	return t;
}

} // namespace tovrin
