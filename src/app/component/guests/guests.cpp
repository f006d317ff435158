/*
 * Defines ui_guests_panel, which takes the panel state, SDK instance, width and hosting name.
 */
#include "guests.h"

namespace tovrin::app
{

void ui_guests_panel(GuestsPanelState *state, Tovrin *tovrin, float width, const char *hosting_name)
{
	(void)state;
	(void)tovrin;
	(void)width;
	(void)hosting_name;
}

} // namespace tovrin::app
