// The host's handling of a guest's channel-0 messages: the input is a run of messages, each
// preceded by its length (16-bit big-endian). The guest is admitted, sends input, configures
// streams and leaves as the bytes say; its end is run each time.
#include "host.h"
#include "instance.h"

#include <cstddef>
#include <cstdint>
#include <vyr/bytes.h>

using namespace tovrin;

namespace
{

int32_t fake_read(Transport *, uint32_t, void *, uint32_t, uint32_t *length, int32_t)
{
	*length = 0;
	return TOVRIN_NO_DATA;
}
int32_t fake_write(Transport *, uint32_t, const void *, uint32_t, const void *, uint32_t, int32_t)
{
	return TOVRIN_OK;
}
void fake_free(Transport **transport)
{
	*transport = nullptr;
}

struct Host {
	Tovrin *tovrin = nullptr;
	HostSession *session = nullptr;
	Transport transport{};
	Host()
	{
		const TovrinConfig no_upnp{0, 0, 0};
		TovrinInit(TovrinVersion(), &no_upnp, nullptr, &tovrin);
		TovrinHostConfig cfg;
		host_config_default(&cfg);
		cfg.maxGuests = 1;
		session = host_session_create(tovrin, TOVRIN_HOST_MODE_GAME, &cfg);
		transport.mutex = VYR_MutexCreate();
		transport.read = fake_read;
		transport.write = fake_write;
		transport.free = fake_free;
	}
	void drain()
	{
		void *buffer;
		uint32_t size;
		while (VYR_QueuePop(session->input, 0, &buffer, &size))
			VYR_QueueReleaseBuffer(session->input);
		TovrinHostEvent event;
		while (TovrinHostPollEvents(tovrin, 0, &event))
			if (event.key) TovrinFree(TovrinGetBuffer(tovrin, event.key));
	}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static Host host;
	auto *guest = new HostGuest();
	guest->session = host.session;
	guest->transport = &host.transport;
	guest->record.perms = {1, 1, 1, 0};
	for (size_t at = 0; at + 2 <= size;) {
		size_t length = vyr::get_be16(data + at);
		at += 2;
		if (length > size - at) length = size - at;
		host_guest_handle(guest, data + at, static_cast<uint32_t>(length));
		at += length;
	}
	host_guest_end(guest);
	host_guest_free(guest);
	host.drain();
	return 0;
}
