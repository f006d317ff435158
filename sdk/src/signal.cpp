// Signalling context and its thread: one WebSocket connection per role to the signalling service,
// kept up while the owner needs it, with keep-alive pings, the pong deadline and back-off.
//
// Lock order: context mutex, then whatever the owner's callbacks take. The thread never holds the
// context mutex while it calls a callback or touches the network.
//
// A host that the service turns away (a "close" with a reason, or a close frame) waits out the
// back-off like after a failed connect: a host runs unattended, and reconnecting at once would
// loop against a service that refuses it every time. A client's attempt ends with the report, so
// it keeps reconnecting at once.
#include "log.h"
#include "signal_internal.h"
#include "signalling.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <tarsk/tarsk.h>
#include <thread>
#include <vyr/containers.h>
#include <vyr/crypto.h>
#include <vyr/lock.h>
#include <vyr/memory.h>
#include <vyr/thread.h>

namespace tovrin
{

struct SignalContext {
	SignalRole role;
	VYR_Mutex *mutex; // guards session_id, service, callbacks, tuning
	char session_id[kSessionIDBytes];
	ServiceSettings service;
	SignalCallbacks callbacks;
	SignalTuning tuning;
	int32_t running;   // 1 from start until the thread ends (compare-and-swap)
	int32_t stop;      // atomic
	int32_t connected; // atomic; clearing it ends the current cycle
	VYR_Queue *queue;  // heap JSON texts, freed by the thread once sent
	VYR_Waitable *wake;
	VYR_Thread *thread;
	std::atomic<std::thread::id> thread_id;

	std::atomic<uint32_t> cycles{0};
	std::atomic<uint32_t> established{0};
	std::atomic<uint32_t> failures{0};
	std::atomic<uint32_t> next_delay_ms{0};
	std::atomic<uint32_t> last_wait_ms{0};
};

namespace
{

constexpr const char *kThreadName = "signal_thread";
constexpr int32_t kReportTag = 213;
constexpr uint16_t kCloseNormal = 1000;
constexpr uint16_t kCloseGoingAway = 1001;
constexpr const char *kRoleNames[2] = {"client", "host"};

void free_text(void *text)
{
	VYR_Free(text);
}

// Session ids are opaque tokens of URL-safe characters and go into the path as they are. Anything
// else is percent-encoded so that an id can never add parameters or break the request line.
void append_session_id(char *out, size_t out_size, const char *id)
{
	static constexpr char kSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
	size_t used = strlen(out);
	for (const char *p = id; *p && used + 4 < out_size; p++) {
		if (strchr(kSafe, *p)) {
			out[used++] = *p;
		} else {
			snprintf(out + used, out_size - used, "%%%02X", static_cast<unsigned char>(*p));
			used += 3;
		}
	}
	out[used] = '\0';
}

float since_ms(uint64_t then)
{
	return VYR_TimeDiff(then, VYR_Timestamp());
}

struct Cycle {
	SignalContext *ctx;
	const SignalTuning &tuning;
	tarsk_conn *conn;
	uint64_t last_ping;
	uint64_t last_pong;

	bool pong_overdue() const { return since_ms(last_pong) > static_cast<float>(tuning.pong_timeout_ms); }
	int32_t or_timeout(int32_t status) const { return pong_overdue() ? TOVRIN_SIGNAL_TIMEOUT : status; }

	// Sends everything queued; false at the first failure (that message is dropped).
	bool flush()
	{
		void *text = nullptr;
		uint32_t size = 0;
		while (VYR_QueuePopPtr(ctx->queue, 0, &text, &size)) {
			tarsk_status status =
			        tarsk_ws_write(conn, text, strlen(static_cast<char *>(text)), TARSK_WS_TEXT);
			VYR_Free(text);
			if (status != 0) return false;
		}
		return true;
	}

	// Runs the established connection until it ends; returns the ending status (0: stopped).
	int32_t run()
	{
		auto *buffer = static_cast<char *>(VYR_Alloc(1, kSignalFrameBytes));
		int32_t result = 0;
		for (;;) {
			if (VYR_Atomic32Get(&ctx->stop) || !VYR_Atomic32Get(&ctx->connected)) {
				flush();
				result = 0;
				break;
			}
			if (!flush()) {
				result = TOVRIN_SIGNAL_WRITE;
				break;
			}
			if (since_ms(last_ping) > static_cast<float>(tuning.ping_interval_ms)) {
				if (tarsk_ws_write(conn, "ping", 4, TARSK_WS_PING) != 0) {
					result = TOVRIN_SIGNAL_PING;
					break;
				}
				last_ping = VYR_Timestamp();
			}
			tarsk_status polled = tarsk_poll(conn, static_cast<int32_t>(tuning.poll_ms));
			if (polled == 0) {
				result = read_one(buffer);
				if (result != 0) break;
			} else if (polled != TARSK_E_TIMEOUT) {
				result = or_timeout(TOVRIN_SIGNAL_POLL);
				break;
			}
			if (pong_overdue()) {
				result = TOVRIN_SIGNAL_TIMEOUT;
				break;
			}
		}
		VYR_Free(buffer);
		return result;
	}

	int32_t read_one(char *buffer)
	{
		memset(buffer, 0, kSignalFrameBytes);
		uint8_t opcode = 0;
		int32_t length = tarsk_ws_read(conn, buffer, kSignalFrameBytes - 1, &opcode,
		                               static_cast<int32_t>(tuning.read_timeout_ms));
		if (length < 0) return or_timeout(TOVRIN_SIGNAL_READ);
		switch (opcode) {
		case TARSK_WS_TEXT:
			if (length == 0) return 0;
			if (pong_overdue()) return TOVRIN_SIGNAL_TIMEOUT;
			return signal_event_dispatch(ctx, buffer);
		case TARSK_WS_CLOSE: {
			if (length >= 2) {
				uint16_t code = static_cast<uint16_t>(static_cast<uint8_t>(buffer[0]) << 8 |
				                                      static_cast<uint8_t>(buffer[1]));
				if (code == kCloseGoingAway) return TOVRIN_SIGNAL_GOING_AWAY;
			}
			return or_timeout(TOVRIN_SIGNAL_CLOSED);
		}
		case TARSK_WS_PING:
			if (tarsk_ws_write(conn, buffer, static_cast<size_t>(length), TARSK_WS_PONG) != 0)
				return or_timeout(TOVRIN_SIGNAL_PONG);
			return 0;
		case TARSK_WS_PONG:
			last_pong = VYR_Timestamp();
			return 0;
		default:
			return 0;
		}
	}
};

// Whether a cycle ended because the service closed it (a "close" action or a close frame).
bool refused_by_service(int32_t status)
{
	switch (status) {
	case TOVRIN_WRN_HOST_NOT_FOUND:
	case TOVRIN_WRN_USER_UNCONFIRMED:
	case TOVRIN_WRN_NO_PERMISSION:
	case TOVRIN_SIGNAL_INVALID_MSG:
	case TOVRIN_SIGNAL_CLOSED:
		return true;
	default:
		return false;
	}
}

void report(SignalContext *ctx, int32_t status)
{
	if (status == 0 || status == TOVRIN_SIGNAL_GOING_AWAY || VYR_Atomic32Get(&ctx->stop)) return;
	SignalCallbacks callbacks = signal_callbacks(ctx);
	if (!callbacks.error) return;
	sdk_log_status(kThreadName, kReportTag, status);
	callbacks.error(status, callbacks.opaque);
}

int32_t signal_thread(void *opaque)
{
	auto *ctx = static_cast<SignalContext *>(opaque);
	ctx->thread_id.store(std::this_thread::get_id());
	vyr::LockGuard start(ctx->mutex);
	const SignalTuning tuning = ctx->tuning;
	start.unlock();
	tarsk_tls_ctx *tls = nullptr;
	uint32_t delay = tuning.backoff_initial_ms;
	uint32_t failures = 0;
	ctx->next_delay_ms.store(delay);

	auto back_off = [&] {
		uint32_t wait = VYR_RandomUInt(delay, 2 * delay);
		ctx->last_wait_ms.store(wait);
		VYR_WaitableWait(ctx->wake, static_cast<int32_t>(std::min<uint32_t>(wait, INT32_MAX)));
		delay = failures < tuning.backoff_long_after ? std::min(2 * delay, tuning.backoff_max_ms)
		                                             : tuning.backoff_long_ms;
		failures++;
		ctx->failures.store(failures);
		ctx->next_delay_ms.store(delay);
		if (tuning.backoff_observer) tuning.backoff_observer(wait, delay);
	};

	while (!VYR_Atomic32Get(&ctx->stop)) {
		char path[512];
		ServiceSettings service;
		vyr::LockGuard lock(ctx->mutex);
		snprintf(path, sizeof(path), "/?session_id=");
		append_session_id(path, sizeof(path), ctx->session_id);
		size_t used = strlen(path);
		snprintf(path + used, sizeof(path) - used, "&role=%s&version=%d&build=%s&sdk_version=%u",
		         kRoleNames[ctx->role], kSignalVersion, kSignalBuild, TOVRIN_VERSION_VALUE);
		service = ctx->service;
		VYR_Atomic32Set(&ctx->connected, 1);
		lock.unlock();
		ctx->cycles.fetch_add(1);

		if (!service.insecure && !tls) {
			if (tarsk_new_tls_ctx(&tls) == 0 && tarsk_set_builtin_cacert(tls) != 0)
				sdk_log_call(kThreadName, "tarsk_set_builtin_cacert", 151, -1);
		}

		tarsk_url proxy{};
		tarsk_status status = 0;
		if (service.proxy[0]) {
			status = tarsk_parse_url(service.proxy, &proxy);
			if (status != 0) sdk_log_call(kThreadName, "tarsk_parse_url", 160, status);
		}

		int32_t http_status = 0;
		tarsk_conn *conn = tarsk_new_conn();
		if (status == 0) {
			status = tarsk_connect(service.insecure ? nullptr : tls, conn,
			                       service.insecure ? TARSK_WS : TARSK_WSS, service.host,
			                       service.port, true, proxy.host, proxy.port,
			                       static_cast<int32_t>(tuning.connect_timeout_ms));
			if (status != 0) sdk_log_call(kThreadName, "tarsk_connect", 176, status);
		}
		if (status == 0) {
			status = tarsk_ws_connect(conn, path, nullptr,
			                          static_cast<int32_t>(tuning.connect_timeout_ms),
			                          &http_status);
			if (status != 0) sdk_log_call(kThreadName, "tarsk_ws_connect", 182, status);
		}
		tarsk_free_url(&proxy);

		if (status == 0) {
			ctx->established.fetch_add(1);
			Cycle cycle{ctx, tuning, conn, VYR_Timestamp(), VYR_Timestamp()};
			SignalCallbacks callbacks = signal_callbacks(ctx);
			if (callbacks.connected) callbacks.connected(callbacks.opaque);
			int32_t ended = cycle.run();
			tarsk_ws_close(conn, kCloseNormal);
			tarsk_close(conn);
			report(ctx, ended);
			if (ctx->role == kRoleHost && refused_by_service(ended)) {
				back_off();
				continue;
			}
			delay = tuning.backoff_initial_ms;
			failures = 0;
			ctx->failures.store(0);
			ctx->next_delay_ms.store(delay);
			continue;
		}

		tarsk_close(conn);
		report(ctx,
		       http_status == 401 || http_status == 403 ? TOVRIN_SIGNAL_AUTH : TOVRIN_SIGNAL_CONNECT);
		back_off();
	}
	tarsk_free_tls_ctx(tls);
	ctx->thread_id.store(std::thread::id());
	VYR_Atomic32Set(&ctx->running, 0);
	return 0;
}

} // namespace

void signal_set_tuning(SignalContext *ctx, const SignalTuning *tuning)
{
	vyr::LockGuard lock(ctx->mutex);
	ctx->tuning = tuning ? *tuning : SignalTuning{};
}

SignalCallbacks signal_callbacks(SignalContext *ctx)
{
	vyr::LockGuard lock(ctx->mutex);
	return ctx->callbacks;
}

SignalContext *signal_create(SignalRole role, const ServiceSettings *service)
{
	auto *ctx = new SignalContext();
	ctx->role = role;
	ctx->mutex = VYR_MutexCreate();
	ctx->queue = VYR_QueueCreate(kSignalQueueSlots, sizeof(void *));
	ctx->wake = VYR_WaitableCreate();
	ctx->service = *service;
	return ctx;
}

void signal_destroy(SignalContext **handle)
{
	if (!handle || !*handle) return;
	SignalContext *ctx = *handle;
	signal_stop_and_join(ctx);
	VYR_QueueFlush(ctx->queue, free_text);
	VYR_QueueDestroy(&ctx->queue);
	VYR_WaitableDestroy(&ctx->wake);
	VYR_MutexDestroy(&ctx->mutex);
	delete ctx;
	*handle = nullptr;
}

void signal_set_service(SignalContext *ctx, const ServiceSettings *service)
{
	vyr::LockGuard lock(ctx->mutex);
	ctx->service = *service;
}

void signal_start(SignalContext *ctx, const char *session_id, const SignalCallbacks *callbacks)
{
	if (ctx->thread_id.load() == std::this_thread::get_id()) {
		// A callback restarting its own context: take the new session and reconnect with it.
		vyr::LockGuard lock(ctx->mutex);
		snprintf(ctx->session_id, sizeof(ctx->session_id), "%s", session_id ? session_id : "");
		ctx->callbacks = callbacks ? *callbacks : SignalCallbacks{};
		lock.unlock();
		VYR_Atomic32Set(&ctx->connected, 0);
		return;
	}
	signal_stop(ctx);
	// The old thread sees the stop within one poll pass (or when its connect attempt ends).
	VYR_ThreadDestroy(&ctx->thread);
	VYR_QueueFlush(ctx->queue, free_text);
	VYR_WaitableWait(ctx->wake, 0);
	{
		vyr::LockGuard lock(ctx->mutex);
		snprintf(ctx->session_id, sizeof(ctx->session_id), "%s", session_id ? session_id : "");
		ctx->callbacks = callbacks ? *callbacks : SignalCallbacks{};
	}
	VYR_Atomic32Set(&ctx->stop, 0);
	VYR_Atomic32Set(&ctx->running, 1);
	ctx->thread = VYR_ThreadCreate(signal_thread, ctx);
}

void signal_stop(SignalContext *ctx)
{
	if (!ctx || !VYR_Atomic32Get(&ctx->running)) return;
	VYR_Atomic32Set(&ctx->stop, 1);
	VYR_WaitableSignal(ctx->wake);
}

void signal_stop_and_join(SignalContext *ctx)
{
	if (!ctx) return;
	// From a callback on the context's own thread a join would wait for itself: only ask.
	if (ctx->thread_id.load() == std::this_thread::get_id()) {
		signal_stop(ctx);
		return;
	}
	signal_stop(ctx);
	VYR_ThreadDestroy(&ctx->thread);
}

bool signal_send(SignalContext *ctx, const char *json)
{
	if (!ctx || !json) return false;
	char *copy = VYR_Strdup(json);
	if (!VYR_QueuePushPtr(ctx->queue, copy, static_cast<uint32_t>(strlen(copy) + 1))) {
		VYR_Free(copy);
		return false;
	}
	return true;
}

bool signal_running(SignalContext *ctx)
{
	return ctx && VYR_Atomic32Get(&ctx->running);
}

void signal_session_id(SignalContext *ctx, char *out, size_t out_size)
{
	vyr::LockGuard lock(ctx->mutex);
	snprintf(out, out_size, "%s", ctx->session_id);
}

void signal_install_callbacks_for_test(SignalContext *ctx, const SignalCallbacks *callbacks)
{
	vyr::LockGuard lock(ctx->mutex);
	ctx->callbacks = *callbacks;
}

char *signal_take_queued_for_test(SignalContext *ctx)
{
	void *text = nullptr;
	uint32_t size = 0;
	return VYR_QueuePopPtr(ctx->queue, 0, &text, &size) ? static_cast<char *>(text) : nullptr;
}

void signal_stats(SignalContext *ctx, SignalStats *stats)
{
	stats->cycles = ctx->cycles.load();
	stats->established = ctx->established.load();
	stats->failures = ctx->failures.load();
	stats->next_delay_ms = ctx->next_delay_ms.load();
	stats->last_wait_ms = ctx->last_wait_ms.load();
}

} // namespace tovrin
