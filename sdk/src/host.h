// The host side: one session per instance while hosting, its guests, the guest message threads,
// the host's sound (Opus, raw or fragmented MP4) and its pictures (H.264 from submitted frames).
//
// Lock order: NAT context mutex (held around the NAT callbacks), then the instance's host lock
// (API functions only: callbacks from signalling and NAT never take it), then the session's
// mutexes first, second, third, then the offers mutex, a stream's mutex, the audio source mutex,
// a transport's mutex, the status mutex and last the instance mutex.
#pragma once

#include "instance.h"
#include "peer.h"
#include "tovrin.h"
#include "transport.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vyr/containers.h>
#include <vyr/lock.h>
#include <vyr/thread.h>

namespace tovrin
{

constexpr uint32_t kHostSlots = 64;
constexpr uint32_t kHostMaxOffers = 64;
constexpr uint32_t kHostInputSlots = 2000;
constexpr uint32_t kCursorImageMax = 524288;
constexpr int32_t kModeKeyboardGamepad = TOVRIN_HOST_MODE_KEYBOARD_GAMEPAD;

// Durations of the host side; tests shorten them per instance through host_set_tuning.
struct HostTuning {
	uint32_t admission_ms = 60000;       // a guest without a valid stream configuration
	uint32_t read_timeout_ms = 100;      // guest message thread's wait on channel 0
	uint32_t audio_idle_ms = 100;        // audio thread's wait for guests and a source
	uint32_t audio_retry_ms = 5000;      // after an encoding error
	uint32_t keyframe_interval_ms = 500; // guest-requested keyframes at most this often per stream
};

// Sixteen words in this order; the last is the instance's frame-flip flag.
struct HostOptions {
	int32_t require_whitelist, capture_timeout, cwindow_thresh, vbv_max, vbv_initial, vbv_multi, min_qp,
	        max_qp, min_bitrate, idr_interval, slices, audio_cancel, audio_poll_rate, audio_bitrate,
	        exclusive_timeout, frame_flip;
};
static_assert(sizeof(HostOptions) == 64, "host option block");
void host_options_default(HostOptions *options, uint8_t frame_flip);

// Whether permissions allow the input record.
bool host_input_permitted(const TovrinPermissions &perms, const TovrinMessage &msg);

// 13-byte header {a, b, c} and type, then data; written on channel 0 without waiting.
int32_t host_send_control(Transport *transport, uint32_t a, uint32_t b, uint32_t c, uint8_t type,
                          const void *data = nullptr, uint32_t size = 0);
// A write on any channel under the transport's writer mutex.
int32_t host_send(Transport *transport, uint32_t channel, const void *header, uint32_t header_size,
                  const void *data, uint32_t data_size);

// Per-guest fragmented-MP4 audio state.
struct HostFmp4 {
	uint8_t *buffer; // 1 MiB
	uint32_t sequence;
	uint64_t decode_time;
	uint8_t init_pending;
};

struct HostSession;

struct HostGuest {
	HostSession *session;
	Transport *transport;
	TovrinClientConfig config;
	TovrinGuest record;
	std::atomic<int32_t> status{0};
	uint32_t slot;
	uint8_t admitted;
	uint8_t new_config;
	std::atomic<bool> video_wait{false};
	std::atomic<bool> audio_paused{false};
	std::atomic<bool> enabled[2];
	uint32_t flags[2];
	HostFmp4 fmp4;
	std::atomic<bool> wants_idr[2]; // the next picture of the stream must be an IDR for this guest
};

struct HostSlot {
	VYR_Thread *thread;
	std::atomic<int32_t> state{0}; // 0 free, 1 running, 2 finished
};

// An offer between its arrival and the end of its path search.
struct HostOffer {
	char attempt_id[kAttemptIDBytes];
	char peer_id[kPeerIDBytes];
	TovrinGuest record; // state 1 waiting, 2 approved
	PeerVersions versions;
	PeerCredentials local;  // ours, sent in the answer
	PeerCredentials remote; // the guest's, from its offer
	int32_t mode;
};

struct HostEncoder;
struct AudioSource;

struct HostStream {
	std::atomic<bool> keyframe_request{false};
	std::atomic<bool> available{false};
	std::atomic<int32_t> viewers{0};
	std::atomic<bool> viewers_changed{false};
	uint32_t flags;                         // AND over the admitted guests; under the three mutexes
	VYR_Mutex *mutex;                       // cursor and encoder
	std::atomic<uint64_t> last_keyframe{0}; // guest-requested keyframes, rate limited
	TovrinCursor cursor;                    // under mutex
	uint8_t *cursor_image;                  // kCursorImageMax bytes
	bool cursor_changed;                    // under mutex
	HostEncoder *encoder;                   // under mutex
	uint8_t *picture;                       // encoder output, under mutex
	uint32_t frame_number;                  // under mutex
	std::atomic<bool> reset;                // the first guest came: start the stream afresh
};

struct HostSession {
	Tovrin *tovrin;
	int32_t mode;
	HostTuning tuning;
	TovrinHostConfig pending, active; // under the three mutexes
	HostOptions pending_options, active_options;
	VYR_Mutex *mutex[3];
	std::atomic<int32_t> guest_count{0};
	VYR_List *guests; // HostGuest, in order of admission
	VYR_Queue *input; // TovrinHostInput
	HostSlot slots[kHostSlots];
	std::atomic<bool> stop{false};
	HostStream streams[2];
	std::atomic<bool> any_fmp4{false};

	VYR_Mutex *offers_mutex;
	HostOffer *offers[kHostMaxOffers];

	AudioSource *audio;
	VYR_Thread *audio_thread;
	VYR_Thread *video_threads[2];
};

// Holds the session's three mutexes, taken in their order.
class HostLocks
{
      public:
	explicit HostLocks(HostSession *s) : first_(s->mutex[0]), second_(s->mutex[1]), third_(s->mutex[2]) {}

      private:
	vyr::LockGuard first_, second_, third_;
};

// The instance's host fields: made by TovrinInit, freed by TovrinDestroy.
void host_instance_init(Tovrin *tovrin);
void host_instance_destroy(Tovrin *tovrin);
// A session without its threads, signalling or NAT: tests and the fuzzer drive guests through it.
HostSession *host_session_create(Tovrin *tovrin, int32_t mode, const TovrinHostConfig *cfg);
void host_session_destroy(HostSession *session);
// Test hook: this instance's host durations (null: the defaults); read by the next TovrinHostStart.
void host_set_tuning(Tovrin *tovrin, const HostTuning *tuning);

// Host events; a full queue drops the event.
void host_queue_event(Tovrin *tovrin, int32_t type, const TovrinGuest *guest, int32_t value, uint32_t key);
// Stores the configuration in the status (null: the defaults); true when the stored bytes changed.
bool host_store_config(Tovrin *tovrin, const TovrinHostConfig *cfg);
void host_config_default(TovrinHostConfig *cfg);
// Queues a "conn_update" built from the status and the running admitted guests.
void host_send_conn_update(HostSession *session);
void host_store_guest_count(HostSession *session);

// Guest message thread and its helpers (host_guest.cpp).
int32_t host_guest_thread(void *opaque);
// One message from the guest's channel 0, as the thread handles it (the fuzzer's entry too).
void host_guest_handle(HostGuest *guest, const uint8_t *bytes, uint32_t size);
// The guest's end: out of the list, message 10 unless it left, transport freed.
void host_guest_end(HostGuest *guest);
void host_guest_free(HostGuest *guest);
// Sends the guest list to every guest in the list; with the three mutexes held.
void host_send_guest_list(HostSession *session);
// Recomputes stream s's negotiation flags and the fragmented-MP4 flag; true when the flags
// changed. With the three mutexes held.
bool host_recompute_flags(HostSession *session, uint32_t s);
void host_recount_viewers(HostSession *session);
// Asks stream s for a keyframe when it is available; limited asks obey the rate limit.
void host_request_keyframe(HostSession *session, uint32_t s, bool limited);

// Media (host_media.cpp, host_video.cpp): made by TovrinHostStart, ended by TovrinHostStop.
void host_media_start(HostSession *session);
void host_media_stop(HostSession *session);
void host_video_start(HostSession *session);
void host_video_stop(HostSession *session);

} // namespace tovrin
