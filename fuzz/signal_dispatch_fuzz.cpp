// Incoming signalling texts through the dispatcher, with every callback installed.
#include "signalling.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vyr/memory.h>

using namespace tovrin;

namespace
{

SignalContext *context()
{
	static SignalContext *ctx = [] {
		ServiceSettings service{};
		SignalContext *c = signal_create(kRoleHost, &service);
		SignalCallbacks callbacks{};
		callbacks.offer = [](const SignalOffer *o, void *) { (void)strlen(o->creds.fingerprint); };
		callbacks.answer = [](const SignalAnswer *a, void *) { (void)strlen(a->creds.ice_pwd); };
		callbacks.candidate = [](const PeerCandidate *c, void *) { (void)strlen(c->ip); };
		callbacks.offer_cancel = [](const SignalCancel *c, void *) { (void)strlen(c->attempt_id); };
		callbacks.sdk = [](const VYR_JSON *, void *) {};
		signal_install_callbacks_for_test(c, &callbacks);
		return c;
	}();
	return ctx;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	char *text = static_cast<char *>(VYR_Alloc(size + 1, 1));
	memcpy(text, data, size);
	SignalContext *ctx = context();
	signal_event_dispatch(ctx, text);
	VYR_Free(text);
	// answers to newer peers are queued; drop them so the queue never fills
	while (char *queued = signal_take_queued_for_test(ctx))
		VYR_Free(queued);
	return 0;
}
