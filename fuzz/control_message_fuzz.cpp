// Channel-0 messages in both directions: what a host reads from a client (input, text, stream
// configuration) and what a client's control thread makes of a host's message (events, guest
// list, cursor, status), on one connection object kept across inputs.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "client.h"
#include "control.h"

#include <vyr/memory.h>

using namespace tovrin;

namespace
{

struct Fixture {
	Tovrin *tovrin = nullptr;
	ClientConnection *conn = nullptr;
	Fixture()
	{
		const TovrinConfig config{0, 0, 0};
		TovrinInit(TovrinVersion(), &config, nullptr, &tovrin);
		TovrinClientConfig client_config;
		client_default_config(&client_config);
		conn = client_connection_create(tovrin, nullptr, &client_config);
	}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static Fixture fixture;
	if (size > 70000) return 0;
	ControlMessage msg;
	if (!control_parse(data, size, &msg)) return 0;

	// Host side.
	TovrinMessage input;
	if (control_decode_input(msg, &input)) {
		uint8_t out[kControlInputMaxBytes];
		control_encode_input(&input, out);
	}
	uint32_t text_size = 0;
	VYR_Free(control_copy_text(msg, msg.a, &text_size));
	ControlStreamConfig stream_config;
	control_decode_stream_config(msg, &stream_config);

	// Client side; the event queue is emptied now and then so that both pushing and dropping run.
	VYR_Atomic32Set(&fixture.conn->error, 0);
	client_dispatch(fixture.conn, data, static_cast<uint32_t>(size));
	if (data[12] & 1) client_flush_events(fixture.tovrin);
	return 0;
}
