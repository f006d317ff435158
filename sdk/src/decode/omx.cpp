// Decoder table entry 1: H.264 through OpenMAX IL (ilclient), "video_decode" tunnelled into
// "video_render" on display layer 200. Pictures never come back; only their size is published.
//
// Locks: the handle's wait mutex only; the platform calls the buffer-done callback without its own.
#include "decode/decoder.h"
#include "log.h"

#include <vyr/lock.h>
#include <vyr/thread.h>

#include "ilclient.h"

#include <cstring>

namespace tovrin
{

namespace
{

// The hardware decoder is one table entry backed by a heap OmxDecoder. create builds an ilclient
// client with a "video_decode" component fed from CPU input buffers and a "video_render"
// component, then brings the decoder to executing. decode copies each message into an input buffer
// obtained through the empty-buffer-done callback and, on the decoder's first port-settings event,
// tunnels decode into render. It checks the output size against 1920 x 1080 and submits the
// buffer. destroy undoes only the steps whose flags or pointers are set, so it serves both a
// failed create and normal teardown.
constexpr OMX_U32 kDecodeIn = 130;
constexpr OMX_U32 kDecodeOut = 131;
constexpr OMX_U32 kRenderIn = 90;
// Size set on the input port in create; decode refuses a message larger than the buffer's
// nAllocLen.
constexpr OMX_U32 kInputBufferBytes = 512 * 1024;
// Checked against the decoder's output port in decode, and the bound cap_request fits requests
// into.
constexpr uint32_t kMaxWidth = 1920;
constexpr uint32_t kMaxHeight = 1080;
constexpr int32_t kDisplayLayer = 200;
// Each wait for a free input buffer is this long at most; the running flag is checked between.
constexpr int32_t kInputWaitMs = 50;

// The bool members and the non-null pointers record which create steps finished, so that destroy
// releases exactly those.
struct OmxDecoder {
	ILCLIENT_T *client = nullptr;
	bool omx_init = false;
	COMPONENT_T *decode = nullptr;
	COMPONENT_T *render = nullptr;
	// Only the first two entries are ever set, so the array always ends with a null entry.
	COMPONENT_T *list[3] = {};
	// Only tunnel[0] is filled; tunnel[1] stays zeroed behind it.
	TUNNEL_T tunnel[2] = {};
	OMX_BUFFERHEADERTYPE *held = nullptr; // obtained and not yet handed back
	bool buffers_enabled = false;
	bool port_settings_seen = false;
	uint32_t width = 0, height = 0;
	int32_t *running = nullptr;
	VYR_Mutex *wait_mutex = nullptr;
	VYR_Cond *buffer_done = nullptr;
	uint32_t returned = 0; // buffers the component handed back
};

// Every OMX parameter struct passed below needs its size, version and port index filled, and
// zeroing first leaves the other fields 0.
template <typename T> void init_struct(T *s, OMX_U32 port)
{
	memset(s, 0, sizeof(T));
	s->nSize = sizeof(T);
	s->nVersion.nVersion = OMX_VERSION;
	s->nPortIndex = port;
}

// Registered in create for input buffers the component has emptied; the wake lets
// wait_input_buffer retry at once instead of sleeping out its step.
void on_buffer_done(void *userdata, COMPONENT_T *)
{
	auto *d = static_cast<OmxDecoder *>(userdata);
	vyr::LockGuard lock(d->wait_mutex);
	d->returned++;
	VYR_CondWake(d->buffer_done);
}

void destroy(void **handle);

// destroy's flag checks let it run on a partly built decoder, so each failing step in create can
// return through here.
int32_t fail_create(OmxDecoder *d, const char *step, int32_t line, int32_t code)
{
	sdk_log_call("omx_init", step, line, code);
	void *h = d;
	destroy(&h);
	return kDecoderCreateFailed;
}

int32_t create(void **handle, int32_t *running)
{
	*handle = nullptr;
	auto *d = new OmxDecoder;
	d->running = running;
	d->wait_mutex = VYR_MutexCreate();
	d->buffer_done = VYR_CondCreate();

	// The callback is installed before any component exists, so no emptied buffer is missed.
	d->client = ilclient_init();
	if (!d->client) return fail_create(d, "ilclient_init", 86, 0);
	ilclient_set_empty_buffer_done_callback(d->client, on_buffer_done, d);
	OMX_ERRORTYPE e = OMX_Init();
	if (e != OMX_ErrorNone) return fail_create(d, "OMX_Init", 89, e);
	d->omx_init = true;

	char decode_name[] = "video_decode";
	char render_name[] = "video_render";
	// Both components start with all ports disabled; only the decoder's input port gets CPU
	// buffers, and the other two ports are left to the tunnel set up in decode.
	int r = ilclient_create_component(
	        d->client, &d->decode, decode_name,
	        static_cast<ILCLIENT_CREATE_FLAGS_T>(ILCLIENT_DISABLE_ALL_PORTS |
	                                             ILCLIENT_ENABLE_INPUT_BUFFERS));
	if (r != 0) return fail_create(d, "ilclient_create_component:video_decode", 94, r);
	d->list[0] = d->decode;
	r = ilclient_create_component(d->client, &d->render, render_name, ILCLIENT_DISABLE_ALL_PORTS);
	if (r != 0) return fail_create(d, "ilclient_create_component:video_render", 100, r);
	d->list[1] = d->render;
	// Recorded only here; the tunnel is set up in decode once the decoder reports its output
	// format.
	d->tunnel[0] = {d->decode, static_cast<int>(kDecodeOut), d->render, static_cast<int>(kRenderIn)};

	OMX_HANDLETYPE dec = ilclient_get_handle(d->decode);
	OMX_HANDLETYPE ren = ilclient_get_handle(d->render);

	OMX_CONFIG_DISPLAYREGIONTYPE region;
	init_struct(&region, kRenderIn);
	region.set = static_cast<OMX_DISPLAYSETTYPE>(OMX_DISPLAY_SET_FULLSCREEN | OMX_DISPLAY_SET_DEST_RECT |
	                                             OMX_DISPLAY_SET_MODE | OMX_DISPLAY_SET_PIXEL |
	                                             OMX_DISPLAY_SET_LAYER);
	region.fullscreen = OMX_TRUE;
	region.mode = OMX_DISPLAY_MODE_LETTERBOX;
	region.layer = kDisplayLayer;
	// The display region is set without checking the result; a failure here does not stop
	// creation.
	OMX_SetParameter(ren, OMX_IndexConfigDisplayRegion, &region);

	ilclient_change_component_state(d->decode, OMX_StateIdle);

	OMX_VIDEO_PARAM_PORTFORMATTYPE format;
	init_struct(&format, kDecodeIn);
	format.eCompressionFormat = OMX_VIDEO_CodingAVC;
	e = OMX_SetParameter(dec, OMX_IndexParamVideoPortFormat, &format);
	if (e != OMX_ErrorNone) return fail_create(d, "OMX_GetParameter:format", 132, e);

	OMX_PARAM_PORTDEFINITIONTYPE def;
	init_struct(&def, kDecodeIn);
	e = OMX_GetParameter(dec, OMX_IndexParamPortDefinition, &def);
	if (e != OMX_ErrorNone) return fail_create(d, "OMX_GetParameter:portdef", 140, e);
	// Read-modify-write, so the port's other fields keep the component's values.
	def.nBufferSize = kInputBufferBytes;
	e = OMX_SetParameter(dec, OMX_IndexParamPortDefinition, &def);
	if (e != OMX_ErrorNone) return fail_create(d, "OMX_SetParameter:portdef", 145, e);

	OMX_PARAM_DATAUNITTYPE unit;
	init_struct(&unit, kDecodeIn);
	// Each input buffer holds one whole coded picture of elementary stream, matching the
	// end-of-frame flag decode sets on every buffer.
	unit.eUnitType = OMX_DataUnitCodedPicture;
	unit.eEncapsulationType = OMX_DataEncapsulationElementaryStream;
	e = OMX_SetParameter(dec, OMX_IndexParamBrcmDataUnit, &unit);
	if (e != OMX_ErrorNone) return fail_create(d, "OMX_GetParameter:dataunit", 155, e);

	r = ilclient_enable_port_buffers(d->decode, kDecodeIn, nullptr, nullptr, nullptr);
	if (r != 0) return fail_create(d, "ilclient_enable_port_buffers", 160, r);
	d->buffers_enabled = true;
	ilclient_change_component_state(d->decode, OMX_StateExecuting);

	OMX_CONFIG_LATENCYTARGETTYPE latency;
	init_struct(&latency, kRenderIn);
	// Neither call's result is checked; the latency target only tunes rendering.
	OMX_GetParameter(ren, OMX_IndexConfigLatencyTarget, &latency);
	latency.bEnabled = OMX_TRUE;
	latency.nFilter = 10;
	latency.nTarget = 0;
	latency.nShift = 3;
	latency.nSpeedFactor = -60;
	latency.nInterFactor = 100;
	latency.nAdjCap = 100;
	OMX_SetParameter(ren, OMX_IndexConfigLatencyTarget, &latency);

	sdk_log_value("decoder      ", "omx");
	*handle = d;
	return TOVRIN_OK;
}

// A session without a running flag never stops waiting on account of it.
bool still_running(OmxDecoder *d)
{
	return !d->running || VYR_Atomic32Get(d->running) != 0;
}

// A free input buffer, waiting in bounded steps while the stream runs; null when it stops.
OMX_BUFFERHEADERTYPE *wait_input_buffer(OmxDecoder *d)
{
	// VYR_CondWait releases wait_mutex while it waits, letting the callback take it; the 50 ms
	// bound means a stopped stream is noticed even when no buffer comes back.
	vyr::LockGuard lock(d->wait_mutex);
	for (;;) {
		OMX_BUFFERHEADERTYPE *b = ilclient_get_input_buffer(d->decode, kDecodeIn, 0);
		if (b || !still_running(d)) return b;
		VYR_CondWait(d->buffer_done, d->wait_mutex, kInputWaitMs);
	}
}

int32_t decode(void *handle, const uint8_t *data, uint32_t size, FrameSlot *slot, uint32_t *record_size,
               const NalInfo *)
{
	auto *d = static_cast<OmxDecoder *>(handle);
	// A buffer kept from an earlier refused message is reused rather than obtaining a second one.
	if (!d->held) d->held = wait_input_buffer(d);
	OMX_BUFFERHEADERTYPE *b = d->held;
	if (!b) {
		sdk_log_call("omx_decode_frame", "ilclient_get_input_buffer", 190, 0);
		return TOVRIN_DECODER_FAILED;
	}
	// The buffer stays held for the next message when this one is refused.
	if (b->nAllocLen < size) return TOVRIN_DECODER_INPUT_SIZE;
	memcpy(b->pBuffer, data, size);

	// ilclient_remove_event returns 0 only when the event was pending, so the tunnel is set up
	// once and render starts executing only then.
	if (!d->port_settings_seen &&
	    ilclient_remove_event(d->decode, OMX_EventPortSettingsChanged, kDecodeOut, 0, 0, 1) == 0) {
		d->port_settings_seen = true;
		int r = ilclient_setup_tunnel(&d->tunnel[0], 0, 0);
		if (r != 0) {
			sdk_log_call("omx_decode_frame", "ilclient_setup_tunnel", 201, r);
			return TOVRIN_DECODER_FAILED;
		}
		ilclient_change_component_state(d->render, OMX_StateExecuting);
	}

	OMX_PARAM_PORTDEFINITIONTYPE def;
	init_struct(&def, kDecodeOut);
	OMX_ERRORTYPE e =
	        OMX_GetParameter(ilclient_get_handle(d->decode), OMX_IndexParamPortDefinition, &def);
	if (e != OMX_ErrorNone) {
		sdk_log_call("omx_decode_frame", "OMX_GetParameter", 212, e);
		return TOVRIN_DECODER_FAILED;
	}
	uint32_t w = def.format.video.nFrameWidth;
	uint32_t h = def.format.video.nFrameHeight;
	// Oversized output ends the stream, and the buffer stays held for destroy to return.
	if (w > kMaxWidth || h > kMaxHeight) {
		sdk_log(kLogUser,
		        "The remote resolution (%dx%d) exceeds the maximum supported by the Raspberry Pi.",
		        static_cast<int>(w), static_cast<int>(h));
		return TOVRIN_DECODER_RESOLUTION;
	}

	b->nFilledLen = size;
	b->nOffset = 0;
	b->nFlags = OMX_BUFFERFLAG_ENDOFFRAME | OMX_BUFFERFLAG_TIME_UNKNOWN;
	e = OMX_EmptyThisBuffer(ilclient_get_handle(d->decode), b);
	if (e != OMX_ErrorNone) {
		sdk_log_call("omx_decode_frame", "OMX_EmptyThisBuffer", 227, e);
		return TOVRIN_DECODER_FAILED;
	}
	// Once submitted the buffer belongs to the component; clearing held keeps destroy from
	// submitting it again.
	d->held = nullptr;

	// A null slot still counts the message as accepted, with no record.
	if (!slot) return TOVRIN_DECODE_ACCEPTED;
	// The record is written even when ACCEPTED follows; TOVRIN_OK signals only a size change.
	// Example: after port settings, the first 1920 x 1080 picture differs from the stored 0 x 0
	// and gives TOVRIN_OK, and later pictures of that size give ACCEPTED.
	TovrinFrame record{kFrameFormatLayer, static_cast<int32_t>(w), static_cast<int32_t>(h)};
	memcpy(slot->data, &record, sizeof(record));
	*record_size = kFrameRecordBytes;
	if (!d->port_settings_seen || (w == d->width && h == d->height)) return TOVRIN_DECODE_ACCEPTED;
	d->width = w;
	d->height = h;
	return TOVRIN_OK;
}

void destroy(void **handle)
{
	if (!handle || !*handle) return;
	auto *d = static_cast<OmxDecoder *>(*handle);
	// Only a buffer this side still holds goes back; one already submitted belongs to the component.
	if (d->held) {
		d->held->nFilledLen = 0;
		d->held->nFlags = 0;
		OMX_EmptyThisBuffer(ilclient_get_handle(d->decode), d->held);
		d->held = nullptr;
	}
	// Tunnels exist only once decode saw the port-settings event.
	if (d->port_settings_seen) {
		ilclient_flush_tunnels(d->tunnel, 0);
		ilclient_disable_tunnel(d->tunnel);
		ilclient_teardown_tunnels(d->tunnel);
	}
	if (d->buffers_enabled) {
		ilclient_disable_port_buffers(d->decode, kDecodeIn, nullptr, nullptr, nullptr);
		ilclient_disable_port_buffers(d->decode, kDecodeOut, nullptr, nullptr, nullptr);
		ilclient_disable_port_buffers(d->render, kRenderIn, nullptr, nullptr, nullptr);
	}
	// Components go to idle, then loaded, before ilclient frees them; list[0] set means at least
	// the decoder exists.
	if (d->list[0]) {
		ilclient_state_transition(d->list, OMX_StateIdle);
		ilclient_state_transition(d->list, OMX_StateLoaded);
		ilclient_cleanup_components(d->list);
	}
	if (d->omx_init) OMX_Deinit();
	if (d->client) ilclient_destroy(d->client);
	VYR_CondDestroy(&d->buffer_done);
	VYR_MutexDestroy(&d->wait_mutex);
	delete d;
	*handle = nullptr;
}

// H.264 only, with no limit stated here; the 1920 x 1080 limit is enforced by cap_request and
// decode.
void query(DecoderCapability *h264, DecoderCapability *h265)
{
	*h264 = {1, 0, 0};
	*h265 = {0, 0, 0};
}

// Larger requests would only end the stream with TOVRIN_DECODER_RESOLUTION: fit them into
// 1920 x 1080, keeping the aspect ratio and even sizes.
void cap_request(uint32_t *width, uint32_t *height)
{
	// 64-bit products avoid overflow. Example: 3840 x 1600 gives 3840 * 1080 = 4147200 > 1600 *
	// 1920 = 3072000, so the width binds: h = 1600 * 1920 / 3840 = 800 and the result is 1920 x
	// 800, then rounded down to even.
	uint64_t w = *width, h = *height;
	if (w <= kMaxWidth && h <= kMaxHeight) return;
	if (w * kMaxHeight > h * kMaxWidth) {
		h = h * kMaxWidth / w;
		w = kMaxWidth;
	} else {
		w = w * kMaxHeight / h;
		h = kMaxHeight;
	}
	*width = static_cast<uint32_t>(w) & ~1u;
	*height = static_cast<uint32_t>(h) & ~1u;
}

} // namespace

// Enabled (disabled is 0).
const DecoderEntry kHardwareDecoder = {create, decode, destroy, query, cap_request, 0};

// Null for a null handle; otherwise the client pointer, which stays null when ilclient_init
// failed.
void *omx_decoder_client(void *handle)
{
	return handle ? static_cast<OmxDecoder *>(handle)->client : nullptr;
}

} // namespace tovrin
