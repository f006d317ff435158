// What the OpenMAX stand-in observed, for tests. The stand-in decodes with libavcodec on a worker
// thread behind the ilclient/OpenMAX interface; a test reaches its log through the client handle
// that the decoder under test holds, and may keep the log after the client is destroyed.
#pragma once

#include "ilclient.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tovrin_platform
{

struct StandinSnapshot {
	// display region on the renderer's input
	uint32_t display_mask = 0;
	int32_t display_layer = 0;
	uint32_t display_mode = 0;
	uint32_t display_fullscreen = 0;
	uint32_t input_buffer_size = 0;  // set on the decoder's input port definition
	uint32_t compression_format = 0; // set on the decoder's input port format
	uint32_t data_unit_type = 99;    // 99: never set
	uint32_t latency_enabled = 0;
	int32_t latency_speed_factor = 0;
	uint32_t pool_buffers = 0;
	uint32_t submitted = 0;        // buffers taken by EmptyThisBuffer
	uint32_t rejected_submits = 0; // EmptyThisBuffer of a buffer the client did not hold
	uint32_t bad_structures = 0;   // wrong size, version or port index
	uint32_t events_raised = 0;    // port-settings-changed
	uint32_t tunnels_set_up = 0;
	uint32_t buffers_lost = 0; // still with the client when the pool was freed
	uint32_t render_executing = 0;
	uint32_t width = 0, height = 0;     // the decoder's output port
	std::vector<std::string> frame_md5; // per decoded picture, I420 packed
};

class StandinLog;

// The log of the client behind handle (shared: it outlives the client); null for another handle.
std::shared_ptr<StandinLog> standin_log(ILCLIENT_T *client);
StandinSnapshot standin_snapshot(const StandinLog &log);
// While held, the decoder's worker takes no submitted buffer, so the input pool runs dry; closing
// the component releases the hold.
void standin_hold(StandinLog &log, bool hold);
// Waits until every submitted buffer has been decoded (or limit_ms passes); false on time-out.
bool standin_wait_idle(const StandinLog &log, int32_t limit_ms);

} // namespace tovrin_platform
