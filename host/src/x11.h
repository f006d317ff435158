// The X display that tovrin-host shares: pictures taken with XShm (BGRA), the pointer's cursor
// through XFixes, and guests' keyboard and mouse played in through XTest. Each object owns its own
// connection to the display and is used by one thread at a time.
#pragma once

#include "tovrin.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tovrin_host
{

// X keysym for a key code of the input records (USB HID usage numbers, as SDL's scancodes); 0 for
// codes without one.
unsigned long keysym_for_code(int32_t code);
// X button for a mouse button of the input records (1 left, 2 middle, 3 right, 4 and 5 the side
// buttons); 0 for others.
uint32_t x_button_for(int32_t button);

class X11Capture
{
      public:
	X11Capture();
	~X11Capture();
	X11Capture(const X11Capture &) = delete;
	X11Capture &operator=(const X11Capture &) = delete;

	// Connects and prepares the shared segment; the picture is the top-left 1920 x 1080 at most.
	bool open(const std::string &display, std::string *error);
	uint32_t width() const { return width_; }
	uint32_t height() const { return height_; }
	// One picture of the screen, BGRA; valid until the next grab.
	bool grab(const uint8_t **pixels, uint32_t *stride);
	// The pointer's cursor; *changed when it moved or its image changed since the last call. The
	// image is RGBA, cursor->imageSize bytes.
	bool cursor(TovrinCursor *cursor, std::vector<uint8_t> *image, bool *changed);

      private:
	struct State;
	std::unique_ptr<State> s_;
	uint32_t width_ = 0, height_ = 0;
};

class X11Input
{
      public:
	X11Input();
	~X11Input();
	X11Input(const X11Input &) = delete;
	X11Input &operator=(const X11Input &) = delete;

	bool open(const std::string &display, std::string *error);
	// Plays one input record of the guest; keys and buttons it holds are remembered so that a
	// release record or its leaving lets them go.
	void apply(uint32_t guest, const TovrinMessage &msg);
	void release(uint32_t guest);

      private:
	struct State;
	std::unique_ptr<State> s_;
	std::set<std::pair<uint32_t, uint32_t>> keys_, buttons_; // (guest, X code)
	std::map<uint32_t, std::pair<int32_t, int32_t>> wheel_;  // guest -> part-steps left over
	std::set<int32_t> unmapped_;                             // logged once each
};

} // namespace tovrin_host
