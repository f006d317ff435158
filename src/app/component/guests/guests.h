// The bottom bar's guest list while the SDK hosts: avatars of waiting and connected guests, each
// with a menu to accept or reject, switch permissions or kick.
//
// Threads: render thread only, under the global UI lock.
#pragma once

#include "ui/ui.h"

#include "tovrin.h"

#include <cstdint>

namespace tovrin::app
{

struct GuestsPanelState {
	bool waiting_menu_shown;
};

// Draws the guests (the caller draws the join box after it). hosting_name: the host's name while
// a hosting registration is pending, else null.
void ui_guests_panel(GuestsPanelState *state, Tovrin *tovrin, float width, const char *hosting_name);

} // namespace tovrin::app
