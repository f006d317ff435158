// The cursor message of a host: record, announced image length and the picture itself, both as
// passed through and as decoded for the application.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "control.h"

#include <vyr/memory.h>

using namespace tovrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 200000) return 0;
	ControlMessage msg;
	if (!control_parse(data, size, &msg)) return 0;
	msg.type = kMsgCursor;
	ControlCursor cursor;
	if (!control_decode_cursor(msg, &cursor)) return 0;
	for (bool pass_through : {true, false}) {
		uint32_t image_size = 0;
		uint8_t *image = control_cursor_image(cursor, pass_through, &image_size);
		if (image && image_size > 0) image[image_size - 1] ^= 1; // the whole buffer is ours
		VYR_Free(image);
	}
	return 0;
}
