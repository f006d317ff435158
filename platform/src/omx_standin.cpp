// The OpenMAX IL / ilclient stand-in: "video_decode" decodes H.264 with libavcodec on a worker
// thread and "video_render" only keeps what was set on it. It behaves as the decoder expects the
// Pi to behave (bounded input-buffer pool, a port-settings-changed event after the first picture
// carrying the picture size) and checks every structure it is handed, so that the tests can assert
// what the hardware decoder did.
//
// Locks: a client's mutex, then its log's mutex; the buffer-done callback is called with neither.
#include "omx_standin.h"

#include <vyr/lock.h>
#include <vyr/thread.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
}

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <vector>

namespace tovrin_platform
{

// Implements OpenMAX IL and ilclient in-process. A "video_decode" component decodes H.264 with
// libavcodec on its own worker thread, and a "video_render" component only records what is set on
// it. Input buffers circle through the decoder: ilclient_get_input_buffer takes one from the free
// list, empty_this_buffer queues it, and worker_main decodes it, records the picture's MD5 and
// size, raises an event on a size change, returns the buffer and calls the buffer-done callback.
// All components of a client share its mutex and condition variables. Observations go into a
// StandinLog. The decoder must be Idle to get its pool and needs the pool to execute.
class StandinLog
{
      public:
	StandinLog() : mutex(VYR_MutexCreate()), cond(VYR_CondCreate()), hold_cond(VYR_CondCreate()) {}
	~StandinLog()
	{
		VYR_CondDestroy(&hold_cond);
		VYR_CondDestroy(&cond);
		VYR_MutexDestroy(&mutex);
	}
	VYR_Mutex *mutex;
	VYR_Cond *cond;      // woken when pending reaches 0
	VYR_Cond *hold_cond; // woken when the hold ends
	// Counters and recorded settings, which standin_snapshot copies out whole under mutex.
	StandinSnapshot snap;
	// empty_this_buffer adds one and worker_main subtracts one after decoding. standin_wait_idle
	// waits for it to reach zero.
	uint32_t pending = 0; // submitted buffers not yet decoded
	bool hold = false;    // the worker takes no input while set (until the component closes)
};

} // namespace tovrin_platform

using tovrin_platform::StandinLog;

namespace
{

// Port indices: 130 and 131 are the decoder's input and output, and 90 is the renderer's input.
// check_struct accepts only these for each kind of component.
constexpr uint32_t kDecodeIn = 130;
constexpr uint32_t kDecodeOut = 131;
constexpr uint32_t kRenderIn = 90;
// 80 * 1024 = 81920 bytes per input buffer, until a port definition set before the pool exists
// replaces it.
constexpr uint32_t kDefaultBufferSize = 80 * 1024;
// Also reported as nBufferCountActual.
constexpr uint32_t kPoolBuffers = 3;

// Counts OMX_Init calls minus OMX_Deinit calls.
std::atomic<int32_t> omx_inits{0};

// Who holds a pool buffer. kClient covers both a buffer on free_list and one handed out by
// ilclient_get_input_buffer. kComponent lasts from submission until the worker returns the buffer.
enum class Holder { kClient, kComponent };

// Queued by decode_one and consumed by ilclient_remove_event.
struct Event {
	OMX_EVENTTYPE type;
	OMX_U32 data1;
	OMX_U32 data2;
};

} // namespace

struct ILCLIENT_T {
	VYR_Mutex *mutex = VYR_MutexCreate();
	VYR_Cond *input_cond = VYR_CondCreate(); // input queued, closing
	VYR_Cond *free_cond = VYR_CondCreate();  // a buffer freed, the pool gone, closing
	// Shared, so a log obtained through standin_log outlives the client.
	std::shared_ptr<StandinLog> log = std::make_shared<StandinLog>();
	// The worker reads this under mutex and calls it after releasing the lock.
	ILCLIENT_BUFFER_CALLBACK_T empty_done = nullptr;
	void *empty_done_data = nullptr;
	~ILCLIENT_T()
	{
		VYR_CondDestroy(&free_cond);
		VYR_CondDestroy(&input_cond);
		VYR_MutexDestroy(&mutex);
	}
};

struct COMPONENT_T {
	OMX_COMPONENTTYPE omx{}; // first, so that the handle is the component
	ILCLIENT_T *client = nullptr;
	bool decode = false;
	OMX_STATETYPE state = OMX_StateLoaded;
	uint32_t buffer_size = kDefaultBufferSize;
	// holder[i] describes pool[i], and free_list holds the pool buffers that are not handed out.
	// All three change only under the client's mutex.
	std::vector<OMX_BUFFERHEADERTYPE *> pool;
	std::vector<Holder> holder;
	std::deque<OMX_BUFFERHEADERTYPE *> free_list;
	std::deque<OMX_BUFFERHEADERTYPE *> input;
	std::vector<Event> events;
	// Set by stop_worker. The worker still drains input before it exits, and a blocked
	// ilclient_get_input_buffer returns null.
	bool closing = false;
	// Zero until the first decoded picture. ilclient_setup_tunnel returns -2 while width is 0.
	uint32_t width = 0, height = 0;
	VYR_Thread *worker = nullptr;
	AVCodecContext *codec = nullptr;
	AVPacket *packet = nullptr;
	AVFrame *frame = nullptr;
	// A reused copy of the input with zeroed padding, because libavcodec may read up to
	// AV_INPUT_BUFFER_PADDING_SIZE bytes past the end.
	std::vector<uint8_t> packet_data;
	std::vector<uint8_t> packed;
};

namespace
{

COMPONENT_T *component_of(OMX_HANDLETYPE handle)
{
	return static_cast<COMPONENT_T *>(handle);
}

// Takes only the log's mutex, so it can be called whether or not the client's mutex is held.
void note_bad(COMPONENT_T *comp)
{
	vyr::LockGuard lock(comp->client->log->mutex);
	comp->client->log->snap.bad_structures++;
}

// Checks run in order. A null structure, or a wrong size, gives BadParameter. The right size with
// a wrong version gives VersionMismatch. A port not valid for this component (130 or 131 for the
// decoder, 90 for the renderer) gives BadPortIndex unless any_port is set. Each failure adds one
// to bad_structures.
template <typename T> OMX_ERRORTYPE check_struct(COMPONENT_T *comp, const void *param, bool any_port = false)
{
	const T *s = static_cast<const T *>(param);
	if (!s || s->nSize != sizeof(T) || s->nVersion.nVersion != OMX_VERSION) {
		note_bad(comp);
		return s && s->nSize == sizeof(T) ? OMX_ErrorVersionMismatch : OMX_ErrorBadParameter;
	}
	bool port_ok = comp->decode ? (s->nPortIndex == kDecodeIn || s->nPortIndex == kDecodeOut)
	                            : s->nPortIndex == kRenderIn;
	if (!port_ok && !any_port) {
		note_bad(comp);
		return OMX_ErrorBadPortIndex;
	}
	return OMX_ErrorNone;
}

// Also installed as GetConfig. Only the port definition is filled in; the other indexes are only
// validated.
OMX_ERRORTYPE get_parameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR param)
{
	COMPONENT_T *comp = component_of(handle);
	switch (index) {
	case OMX_IndexParamPortDefinition: {
		OMX_ERRORTYPE e = check_struct<OMX_PARAM_PORTDEFINITIONTYPE>(comp, param);
		if (e != OMX_ErrorNone) return e;
		auto *def = static_cast<OMX_PARAM_PORTDEFINITIONTYPE *>(param);
		vyr::LockGuard lock(comp->client->mutex);
		// Only port 131 is an output port; the renderer's port 90 reports as an input.
		def->eDir = def->nPortIndex == kDecodeOut ? OMX_DirOutput : OMX_DirInput;
		def->nBufferCountActual = kPoolBuffers;
		def->nBufferCountMin = 1;
		def->nBufferSize = comp->buffer_size;
		def->eDomain = OMX_PortDomainVideo;
		def->format.video.eCompressionFormat =
		        def->nPortIndex == kDecodeIn ? OMX_VIDEO_CodingAVC : OMX_VIDEO_CodingUnused;
		def->format.video.eColorFormat = OMX_COLOR_FormatYUV420PackedPlanar;
		// The size is nonzero only on the output port and only after a picture. For example, after
		// a 1280x720 picture the output port reports nFrameWidth 1280, nStride 1280 and
		// nSliceHeight 720.
		def->format.video.nFrameWidth = def->nPortIndex == kDecodeOut ? comp->width : 0;
		def->format.video.nFrameHeight = def->nPortIndex == kDecodeOut ? comp->height : 0;
		def->format.video.nStride = static_cast<OMX_S32>(def->format.video.nFrameWidth);
		def->format.video.nSliceHeight = def->format.video.nFrameHeight;
		return OMX_ErrorNone;
	}
	case OMX_IndexConfigLatencyTarget:
		return check_struct<OMX_CONFIG_LATENCYTARGETTYPE>(comp, param);
	case OMX_IndexConfigDisplayRegion:
		return check_struct<OMX_CONFIG_DISPLAYREGIONTYPE>(comp, param);
	case OMX_IndexParamVideoPortFormat:
		return check_struct<OMX_VIDEO_PARAM_PORTFORMATTYPE>(comp, param);
	case OMX_IndexParamBrcmDataUnit:
		return check_struct<OMX_PARAM_DATAUNITTYPE>(comp, param);
	}
	return OMX_ErrorUnsupportedIndex;
}

// Also installed as SetConfig. Each case validates the structure, then records the accepted fields
// in the snapshot.
OMX_ERRORTYPE set_parameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR param)
{
	COMPONENT_T *comp = component_of(handle);
	StandinLog &log = *comp->client->log;
	switch (index) {
	case OMX_IndexConfigDisplayRegion: {
		OMX_ERRORTYPE e = check_struct<OMX_CONFIG_DISPLAYREGIONTYPE>(comp, param);
		if (e != OMX_ErrorNone) return e;
		// Validation comes first. A decoder call on port 130 passes check_struct and then gets
		// UnsupportedIndex.
		if (comp->decode) return OMX_ErrorUnsupportedIndex;
		auto *r = static_cast<const OMX_CONFIG_DISPLAYREGIONTYPE *>(param);
		vyr::LockGuard lock(log.mutex);
		log.snap.display_mask = r->set;
		log.snap.display_layer = r->layer;
		log.snap.display_mode = r->mode;
		log.snap.display_fullscreen = r->fullscreen;
		return OMX_ErrorNone;
	}
	case OMX_IndexParamVideoPortFormat: {
		OMX_ERRORTYPE e = check_struct<OMX_VIDEO_PARAM_PORTFORMATTYPE>(comp, param);
		if (e != OMX_ErrorNone) return e;
		auto *f = static_cast<const OMX_VIDEO_PARAM_PORTFORMATTYPE *>(param);
		// Output port 131 passes check_struct but is refused here.
		if (!comp->decode || f->nPortIndex != kDecodeIn) return OMX_ErrorBadPortIndex;
		if (f->eCompressionFormat != OMX_VIDEO_CodingAVC) return OMX_ErrorBadParameter;
		vyr::LockGuard lock(log.mutex);
		log.snap.compression_format = f->eCompressionFormat;
		return OMX_ErrorNone;
	}
	case OMX_IndexParamPortDefinition: {
		OMX_ERRORTYPE e = check_struct<OMX_PARAM_PORTDEFINITIONTYPE>(comp, param);
		if (e != OMX_ErrorNone) return e;
		auto *def = static_cast<const OMX_PARAM_PORTDEFINITIONTYPE *>(param);
		if (!comp->decode || def->nPortIndex != kDecodeIn) return OMX_ErrorBadPortIndex;
		vyr::LockGuard lock(comp->client->mutex);
		// The client's mutex is held before the log's, as everywhere else. The size is fixed once
		// the pool exists.
		if (!comp->pool.empty()) return OMX_ErrorIncorrectStateOperation;
		comp->buffer_size = def->nBufferSize;
		vyr::LockGuard log_lock(log.mutex);
		log.snap.input_buffer_size = def->nBufferSize;
		return OMX_ErrorNone;
	}
	// Accepted on any valid port of either component.
	case OMX_IndexParamBrcmDataUnit: {
		OMX_ERRORTYPE e = check_struct<OMX_PARAM_DATAUNITTYPE>(comp, param);
		if (e != OMX_ErrorNone) return e;
		auto *u = static_cast<const OMX_PARAM_DATAUNITTYPE *>(param);
		vyr::LockGuard lock(log.mutex);
		log.snap.data_unit_type = u->eUnitType;
		return OMX_ErrorNone;
	}
	case OMX_IndexConfigLatencyTarget: {
		OMX_ERRORTYPE e = check_struct<OMX_CONFIG_LATENCYTARGETTYPE>(comp, param);
		if (e != OMX_ErrorNone) return e;
		auto *t = static_cast<const OMX_CONFIG_LATENCYTARGETTYPE *>(param);
		vyr::LockGuard lock(log.mutex);
		log.snap.latency_enabled = t->bEnabled;
		log.snap.latency_speed_factor = t->nSpeedFactor;
		return OMX_ErrorNone;
	}
	}
	return OMX_ErrorUnsupportedIndex;
}

// Takes a buffer from the client into the decoder's input queue.
OMX_ERRORTYPE empty_this_buffer(OMX_HANDLETYPE handle, OMX_BUFFERHEADERTYPE *buffer)
{
	COMPONENT_T *comp = component_of(handle);
	StandinLog &log = *comp->client->log;
	vyr::LockGuard lock(comp->client->mutex);
	auto it = std::find(comp->pool.begin(), comp->pool.end(), buffer);
	size_t index = static_cast<size_t>(it - comp->pool.begin());
	// Rejects a call on the renderer, a header from outside the pool, a buffer the component
	// already holds (a second submission), a wrong nSize, or nFilledLen above nAllocLen. The
	// holder lookup happens only after the pool search has found the buffer.
	if (!comp->decode || it == comp->pool.end() || comp->holder[index] != Holder::kClient ||
	    buffer->nSize != sizeof(OMX_BUFFERHEADERTYPE) || buffer->nFilledLen > buffer->nAllocLen) {
		vyr::LockGuard log_lock(log.mutex);
		log.snap.rejected_submits++;
		return OMX_ErrorBadParameter;
	}
	// Checked after validation. Its refusal is not counted as a rejection, and the buffer stays
	// with the client.
	if (comp->state != OMX_StateExecuting) return OMX_ErrorIncorrectStateOperation;
	comp->holder[index] = Holder::kComponent;
	comp->input.push_back(buffer);
	VYR_CondWake(comp->client->input_cond);
	vyr::LockGuard log_lock(log.mutex);
	log.snap.submitted++;
	log.pending++;
	return OMX_ErrorNone;
}

// MD5 of the picture packed as I420, the way `ffmpeg -f framemd5` hashes a yuv420p frame.
std::string picture_md5(COMPONENT_T *comp, const AVFrame *frame)
{
	// Alignment 1 gives the tightly packed size. For example, a 1920x1080 yuv420p picture takes
	// 1920*1080*3/2 = 3110400 bytes.
	int bytes = av_image_get_buffer_size(static_cast<AVPixelFormat>(frame->format), frame->width,
	                                     frame->height, 1);
	// An unusable format gives an empty string.
	if (bytes <= 0) return {};
	comp->packed.resize(static_cast<size_t>(bytes));
	av_image_copy_to_buffer(comp->packed.data(), bytes, frame->data, frame->linesize,
	                        static_cast<AVPixelFormat>(frame->format), frame->width, frame->height, 1);
	uint8_t digest[16];
	av_md5_sum(digest, comp->packed.data(), bytes);
	// 16 digest bytes make 32 hex digits plus the terminating NUL. Each snprintf writes two
	// digits, and its NUL is overwritten by the next pair.
	char hex[33];
	for (int i = 0; i < 16; i++)
		snprintf(hex + 2 * i, 3, "%02x", digest[i]);
	return hex;
}

void decode_one(COMPONENT_T *comp, const uint8_t *data, uint32_t size)
{
	// An empty buffer sends nothing to the decoder and produces no picture.
	if (size == 0) return;
	comp->packet_data.assign(data, data + size);
	comp->packet_data.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
	comp->packet->data = comp->packet_data.data();
	comp->packet->size = static_cast<int>(size);
	// A rejected packet is dropped, with no picture, MD5 or event.
	if (avcodec_send_packet(comp->codec, comp->packet) < 0) return;
	// One packet can yield zero or more pictures, so all ready pictures are drained.
	while (avcodec_receive_frame(comp->codec, comp->frame) == 0) {
		std::string md5 = picture_md5(comp, comp->frame);
		auto w = static_cast<uint32_t>(comp->frame->width);
		auto h = static_cast<uint32_t>(comp->frame->height);
		// Width and height are read out first, because unref clears the frame for the next
		// receive.
		av_frame_unref(comp->frame);
		vyr::LockGuard lock(comp->client->mutex);
		// The first picture always differs from 0x0. For example, 0x0 to 640x480 raises an event,
		// a second 640x480 picture does not, and a switch to 1280x720 raises another.
		bool changed = w != comp->width || h != comp->height;
		comp->width = w;
		comp->height = h;
		// data1 names output port 131 and data2 is 0, which is what ilclient_remove_event matches
		// on.
		if (changed) comp->events.push_back({OMX_EventPortSettingsChanged, kDecodeOut, 0});
		StandinLog &log = *comp->client->log;
		vyr::LockGuard log_lock(log.mutex);
		log.snap.frame_md5.push_back(md5);
		log.snap.width = w;
		log.snap.height = h;
		if (changed) log.snap.events_raised++;
	}
}

int32_t worker_main(void *opaque)
{
	auto *comp = static_cast<COMPONENT_T *>(opaque);
	ILCLIENT_T *client = comp->client;
	for (;;) {
		vyr::LockGuard lock(client->mutex);
		// The loop returns only once input is empty, so buffers queued before closing are still
		// decoded.
		while (comp->input.empty() && !comp->closing)
			VYR_CondWait(client->input_cond, client->mutex, -1);
		if (comp->input.empty()) return 0;
		OMX_BUFFERHEADERTYPE *buffer = comp->input.front();
		comp->input.pop_front();
		// The client's mutex is released during the hold and the decode, so submissions and buffer
		// requests go on meanwhile.
		lock.unlock();
		{
			StandinLog &log = *client->log;
			vyr::LockGuard log_lock(log.mutex);
			// A held buffer has already left input but still counts in pending and remains
			// kComponent.
			while (log.hold)
				VYR_CondWait(log.hold_cond, log.mutex, -1);
		}

		decode_one(comp, buffer->pBuffer + buffer->nOffset, buffer->nFilledLen);

		vyr::LockGuard relock(client->mutex);
		// Looked up again because the pool index is not carried across the unlock.
		size_t index = static_cast<size_t>(std::find(comp->pool.begin(), comp->pool.end(), buffer) -
		                                   comp->pool.begin());
		comp->holder[index] = Holder::kClient;
		comp->free_list.push_back(buffer);
		VYR_CondWake(client->free_cond);
		// Copied under the lock and called only after both locks are released, so the callback may
		// call back into these functions.
		ILCLIENT_BUFFER_CALLBACK_T done = client->empty_done;
		void *done_data = client->empty_done_data;
		{
			vyr::LockGuard log_lock(client->log->mutex);
			if (--client->log->pending == 0) VYR_CondWake(client->log->cond);
		}
		relock.unlock();
		if (done) done(done_data, comp);
	}
}

// closing is set before hold is cleared, so a worker released from a hold finishes its remaining
// input and then exits instead of waiting for more.
void stop_worker(COMPONENT_T *comp)
{
	{
		vyr::LockGuard lock(comp->client->mutex);
		comp->closing = true;
		VYR_CondWake(comp->client->input_cond);
		VYR_CondWake(comp->client->free_cond);
	}
	{
		StandinLog &log = *comp->client->log;
		vyr::LockGuard lock(log.mutex);
		log.hold = false;
		VYR_CondWake(log.hold_cond);
	}
	VYR_ThreadDestroy(&comp->worker);
}

void free_pool(COMPONENT_T *comp)
{
	vyr::LockGuard lock(comp->client->mutex);
	// Counts buffers not on free_list, whether handed out or still held by the component. For
	// example, with 3 buffers and one obtained but never submitted, lost is 1.
	uint32_t lost = 0;
	for (size_t i = 0; i < comp->pool.size(); i++) {
		bool is_free = std::find(comp->free_list.begin(), comp->free_list.end(), comp->pool[i]) !=
		               comp->free_list.end();
		if (!is_free) lost++;
		av_free(comp->pool[i]->pBuffer);
		delete comp->pool[i];
	}
	comp->pool.clear();
	comp->holder.clear();
	comp->free_list.clear();
	comp->input.clear();
	// A waiter in ilclient_get_input_buffer wakes, finds the pool empty and returns null.
	VYR_CondWake(comp->client->free_cond);
	vyr::LockGuard log_lock(comp->client->log->mutex);
	comp->client->log->snap.buffers_lost += lost;
	comp->client->log->snap.pool_buffers = 0;
}

} // namespace

extern "C" {

OMX_ERRORTYPE OMX_Init(void)
{
	omx_inits++;
	return OMX_ErrorNone;
}

OMX_ERRORTYPE OMX_Deinit(void)
{
	// fetch_sub returns the count before the decrement. With one Init, the first Deinit goes from
	// 1 to 0 and succeeds; a second goes from 0 to -1 and reports IncorrectStateOperation.
	return omx_inits.fetch_sub(1) > 0 ? OMX_ErrorNone : OMX_ErrorIncorrectStateOperation;
}

ILCLIENT_T *ilclient_init(void)
{
	return new ILCLIENT_T;
}

// Components created on this client use its mutex and condition variables, so
// ilclient_cleanup_components has to run first.
void ilclient_destroy(ILCLIENT_T *handle)
{
	delete handle;
}

void ilclient_set_empty_buffer_done_callback(ILCLIENT_T *handle, ILCLIENT_BUFFER_CALLBACK_T func,
                                             void *userdata)
{
	vyr::LockGuard lock(handle->mutex);
	handle->empty_done = func;
	handle->empty_done_data = userdata;
}

int ilclient_create_component(ILCLIENT_T *handle, COMPONENT_T **comp, char *name,
                              ILCLIENT_CREATE_FLAGS_T flags)
{
	*comp = nullptr;
	// The name must match one of the two exactly; any other name gives -1 with *comp null.
	bool decode = strcmp(name, "video_decode") == 0;
	if (!decode && strcmp(name, "video_render") != 0) return -1;
	auto *c = new COMPONENT_T;
	c->client = handle;
	c->decode = decode;
	c->omx.nSize = sizeof(OMX_COMPONENTTYPE);
	c->omx.nVersion.nVersion = OMX_VERSION;
	c->omx.GetParameter = get_parameter;
	c->omx.SetParameter = set_parameter;
	// Config calls share the parameter handlers, so every index is handled the same way through
	// either path.
	c->omx.GetConfig = get_parameter;
	c->omx.SetConfig = set_parameter;
	c->omx.EmptyThisBuffer = empty_this_buffer;
	if (decode) {
		const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
		c->codec = codec ? avcodec_alloc_context3(codec) : nullptr;
		// On failure the context and the component are freed, and *comp stays null.
		if (!c->codec || avcodec_open2(c->codec, codec, nullptr) < 0) {
			avcodec_free_context(&c->codec);
			delete c;
			return -1;
		}
		c->packet = av_packet_alloc();
		c->frame = av_frame_alloc();
		// The worker starts at creation and waits on input_cond until a buffer is queued or the
		// component closes.
		c->worker = VYR_ThreadCreate(worker_main, c);
	}
	*comp = c;
	return 0;
}

// The list ends at a null entry, and each entry is set to null once its component is freed.
void ilclient_cleanup_components(COMPONENT_T *list[])
{
	for (int i = 0; list[i]; i++) {
		COMPONENT_T *c = list[i];
		// The worker is stopped before the pool and codec go away, because it uses both.
		if (c->worker) stop_worker(c);
		if (!c->pool.empty()) free_pool(c);
		avcodec_free_context(&c->codec);
		av_packet_free(&c->packet);
		av_frame_free(&c->frame);
		delete c;
		list[i] = nullptr;
	}
}

OMX_HANDLETYPE ilclient_get_handle(COMPONENT_T *comp)
{
	return comp ? &comp->omx : nullptr;
}

int ilclient_change_component_state(COMPONENT_T *comp, OMX_STATETYPE state)
{
	// Apart from this check, any state is accepted without checking the transition.
	if (state == OMX_StateExecuting && comp->decode && comp->pool.empty()) return -1;
	vyr::LockGuard lock(comp->client->mutex);
	comp->state = state;
	if (!comp->decode && state == OMX_StateExecuting) {
		vyr::LockGuard log_lock(comp->client->log->mutex);
		comp->client->log->snap.render_executing = 1;
	}
	return 0;
}

// Failures of single components are ignored.
void ilclient_state_transition(COMPONENT_T *list[], OMX_STATETYPE state)
{
	for (int i = 0; list[i]; i++)
		ilclient_change_component_state(list[i], state);
}

// Only the decoder's input port, only in Idle, and only while no pool exists. The allocator
// arguments are ignored and av_malloc is used. Every buffer starts on free_list as kClient.
int ilclient_enable_port_buffers(COMPONENT_T *comp, int portIndex, ILCLIENT_MALLOC_T, ILCLIENT_FREE_T, void *)
{
	if (!comp->decode || portIndex != static_cast<int>(kDecodeIn)) return -1;
	vyr::LockGuard lock(comp->client->mutex);
	if (comp->state != OMX_StateIdle || !comp->pool.empty()) return -1;
	for (uint32_t i = 0; i < kPoolBuffers; i++) {
		auto *b = new OMX_BUFFERHEADERTYPE{};
		b->nSize = sizeof(OMX_BUFFERHEADERTYPE);
		b->nVersion.nVersion = OMX_VERSION;
		b->pBuffer = static_cast<OMX_U8 *>(av_malloc(comp->buffer_size));
		b->nAllocLen = comp->buffer_size;
		b->nInputPortIndex = kDecodeIn;
		comp->pool.push_back(b);
		comp->holder.push_back(Holder::kClient);
		comp->free_list.push_back(b);
	}
	vyr::LockGuard log_lock(comp->client->log->mutex);
	comp->client->log->snap.pool_buffers = kPoolBuffers;
	return 0;
}

void ilclient_disable_port_buffers(COMPONENT_T *comp, int portIndex, OMX_BUFFERHEADERTYPE *, ILCLIENT_FREE_T,
                                   void *)
{
	if (!comp->decode || portIndex != static_cast<int>(kDecodeIn)) return;
	// Buffers still queued are finished first, as the component returns them on a port disable.
	if (comp->worker) stop_worker(comp);
	free_pool(comp);
}

// With block set, waits on free_cond until a buffer is free. Returns null without a pool, while
// closing, or when nothing is free and block is 0.
OMX_BUFFERHEADERTYPE *ilclient_get_input_buffer(COMPONENT_T *comp, int portIndex, int block)
{
	if (!comp->decode || portIndex != static_cast<int>(kDecodeIn)) return nullptr;
	vyr::LockGuard lock(comp->client->mutex);
	for (;;) {
		// A pool that is going or gone (disabled or being destroyed) ends a blocked wait.
		if (comp->pool.empty() || comp->closing) return nullptr;
		if (!comp->free_list.empty()) break;
		if (!block) return nullptr;
		VYR_CondWait(comp->client->free_cond, comp->client->mutex, -1);
	}
	OMX_BUFFERHEADERTYPE *b = comp->free_list.front();
	comp->free_list.pop_front();
	// Reset so that a length or flags left from an earlier use are not sent again.
	b->nFilledLen = 0;
	b->nOffset = 0;
	b->nFlags = 0;
	return b;
}

// Erases only the first match. ignore1 and ignore2 make nData1 and nData2 match anything.
int ilclient_remove_event(COMPONENT_T *comp, OMX_EVENTTYPE event, OMX_U32 nData1, int ignore1, OMX_U32 nData2,
                          int ignore2)
{
	vyr::LockGuard lock(comp->client->mutex);
	for (auto it = comp->events.begin(); it != comp->events.end(); ++it) {
		if (it->type == event && (ignore1 || it->data1 == nData1) &&
		    (ignore2 || it->data2 == nData2)) {
			comp->events.erase(it);
			return 0;
		}
	}
	return -1;
}

// Only decoder port 131 to renderer port 90 is accepted, otherwise -1. portStream and timeout are
// ignored.
int ilclient_setup_tunnel(TUNNEL_T *tunnel, unsigned int, int)
{
	COMPONENT_T *src = tunnel->source;
	if (!src || !tunnel->sink || !src->decode || tunnel->source_port != static_cast<int>(kDecodeOut) ||
	    tunnel->sink_port != static_cast<int>(kRenderIn))
		return -1;
	vyr::LockGuard lock(src->client->mutex);
	if (src->width == 0) return -2; // the output format is not known yet
	vyr::LockGuard log_lock(src->client->log->mutex);
	src->client->log->snap.tunnels_set_up++;
	return 0;
}

void ilclient_flush_tunnels(TUNNEL_T *, int) {}
void ilclient_disable_tunnel(TUNNEL_T *) {}
void ilclient_teardown_tunnels(TUNNEL_T *) {}
}

namespace tovrin_platform
{

// Null for a null client, otherwise a shared owner of its log.
std::shared_ptr<StandinLog> standin_log(ILCLIENT_T *client)
{
	return client ? client->log : nullptr;
}

StandinSnapshot standin_snapshot(const StandinLog &log)
{
	vyr::LockGuard lock(log.mutex);
	return log.snap;
}

// Clearing the hold wakes a waiting worker. Setting it does not interrupt a decode already
// running, only the next buffer.
void standin_hold(StandinLog &log, bool hold)
{
	vyr::LockGuard lock(log.mutex);
	log.hold = hold;
	VYR_CondWake(log.hold_cond);
}

// The remaining time is recomputed on each wake. For example, with limit_ms 500 and 200 ms gone,
// the next wait is at most 300 ms. Returns false if time runs out with buffers pending.
bool standin_wait_idle(const StandinLog &log, int32_t limit_ms)
{
	uint64_t start = VYR_Timestamp();
	vyr::LockGuard lock(log.mutex);
	while (log.pending > 0) {
		int32_t left = limit_ms - static_cast<int32_t>(VYR_TimeDiff(start, VYR_Timestamp()));
		if (left <= 0) return false;
		VYR_CondWait(log.cond, log.mutex, left);
	}
	return true;
}

} // namespace tovrin_platform
