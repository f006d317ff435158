// An in-memory transport for the tarsk fuzz targets: reads come from the input, writes are dropped.
#ifndef FUZZ_MEMORY_TRANSPORT_H
#define FUZZ_MEMORY_TRANSPORT_H

#include <cstring>
#include <tarsk/tarsk.h>

struct MemoryTransport {
	const uint8_t *data;
	size_t size;
	size_t pos = 0;

	static tarsk_status read(void *t, void *buffer, size_t n, int32_t)
	{
		auto *m = static_cast<MemoryTransport *>(t);
		if (n > m->size - m->pos) return TARSK_E_PEER_CLOSED;
		if (n) std::memcpy(buffer, m->data + m->pos, n);
		m->pos += n;
		return TARSK_OK;
	}
	static tarsk_status write(void *, const void *, size_t) { return TARSK_OK; }
	// Everything not yet read is held here; there is no socket to poll.
	static bool pending(void *t)
	{
		auto *m = static_cast<MemoryTransport *>(t);
		return m->pos < m->size;
	}

	// A connection record whose reads come from this transport.
	tarsk_conn *attach()
	{
		tarsk_conn *c = tarsk_new_conn();
		c->transport = this;
		c->read = read;
		c->write = write;
		c->pending = pending;
		return c;
	}
};

#endif
