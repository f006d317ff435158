// An application context with real queues and settings, as main_run builds them, for tests of
// the parts that run on a render thread (actions, the session controller, the queues).
#pragma once

#include "main/app.h"
#include "main/session.h"

#include "temp_dir.h"
#include "vyr/memory.h"

namespace tovrin_test
{

struct AppFixture {
	TempDir dir;
	tovrin::app::AppContext *ctx = new tovrin::app::AppContext();

	AppFixture()
	{
		using namespace tovrin::app;
		ctx->last_status = STATUS_IDLE;
		ctx->running = 1;
		ctx->data_dir = dir.path.c_str();
		ctx->overrides = static_cast<char *>(VYR_Alloc(1, OVERRIDES_BYTES));
		ctx->settings = new Settings();
		ctx->saved = new Settings();
		config_defaults(ctx->settings);
		config_defaults(ctx->saved);
		ctx->settings_lock = VYR_MutexCreate();
		for (AppView &view : ctx->views) {
			view.events = VYR_QueueCreate(APP_EVENT_SLOTS, APP_EVENT_BYTES);
			config_host_defaults(&view.host_config);
		}
	}
	~AppFixture()
	{
		using namespace tovrin::app;
		for (AppView &view : ctx->views) {
			VYR_QueueFlush(view.events, nullptr);
			VYR_QueueDestroy(&view.events);
			session_view_free(&view);
		}
		VYR_MutexDestroy(&ctx->settings_lock);
		VYR_Free(ctx->overrides);
		delete ctx->settings;
		delete ctx->saved;
		delete ctx;
	}
	AppFixture(const AppFixture &) = delete;
	AppFixture &operator=(const AppFixture &) = delete;

	tovrin::app::ViewHandle view(uint8_t index = 0) const { return {ctx, index}; }
};

} // namespace tovrin_test
