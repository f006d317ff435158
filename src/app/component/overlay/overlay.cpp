#include "overlay.h"

namespace tovrin::app
{

void overlay_reset(OverlayState *state, const Settings *settings)
{
	*state = OverlayState{};
	state->button_visible = settings ? settings->client_overlay != 0 : true;
}

bool ui_overlay(OverlayState *state, OverlayContext *context, bool staff, bool team)
{
	(void)state;
	(void)context;
	(void)staff;
	(void)team;
	return false;
}

} // namespace tovrin::app
