/*
 * Binds tovrin-host to an X server through Xlib. X11Capture copies the screen's top-left region
 * into a shared-memory XImage, or into a fresh XGetImage on each grab when XShm is unusable, and
 * converts the XFixes cursor into straight RGBA, redoing that only when the cursor's serial
 * changes. X11Input maps the guests' HID key codes and mouse buttons to X keysyms and buttons,
 * fakes them through XTest, and tracks per guest what is held and how much wheel motion is left
 * over, so release undoes exactly that guest's keys and buttons. Both open through connect, which
 * installs a process-wide error handler that counts errors instead of exiting.
 */
#include "x11.h"

#include "log.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace tovrin_host
{

namespace
{

// Screens larger than this are cut to their top-left part in open.
constexpr uint32_t kMaxWidth = 1920, kMaxHeight = 1080;
constexpr int32_t kWheelStep = 120; // one notch of a wheel in the input records

// Named keys by key code; letters and digits are computed.
struct KeyName {
	int32_t code;
	unsigned long keysym;
};
// Codes not covered by the computed ranges in keysym_for_code; 49 and 50 both give backslash, and
// 98 gives the keypad 0 that the 89 to 97 range leaves out.
constexpr KeyName kKeys[] = {
        {40, XK_Return},       {41, XK_Escape},      {42, XK_BackSpace},   {43, XK_Tab},
        {44, XK_space},        {45, XK_minus},       {46, XK_equal},       {47, XK_bracketleft},
        {48, XK_bracketright}, {49, XK_backslash},   {50, XK_backslash},   {51, XK_semicolon},
        {52, XK_apostrophe},   {53, XK_grave},       {54, XK_comma},       {55, XK_period},
        {56, XK_slash},        {57, XK_Caps_Lock},   {70, XK_Print},       {71, XK_Scroll_Lock},
        {72, XK_Pause},        {73, XK_Insert},      {74, XK_Home},        {75, XK_Prior},
        {76, XK_Delete},       {77, XK_End},         {78, XK_Next},        {79, XK_Right},
        {80, XK_Left},         {81, XK_Down},        {82, XK_Up},          {83, XK_Num_Lock},
        {84, XK_KP_Divide},    {85, XK_KP_Multiply}, {86, XK_KP_Subtract}, {87, XK_KP_Add},
        {88, XK_KP_Enter},     {98, XK_KP_0},        {99, XK_KP_Decimal},  {100, XK_less},
        {101, XK_Menu},        {103, XK_KP_Equal},   {224, XK_Control_L},  {225, XK_Shift_L},
        {226, XK_Alt_L},       {227, XK_Super_L},    {228, XK_Control_R},  {229, XK_Shift_R},
        {230, XK_Alt_R},       {231, XK_Super_R},
};

// Counts every X error seen by on_x_error; open compares it before and after XShmAttach to learn
// whether the attach failed.
std::atomic<int> g_x_errors{0};

// Xlib's default handler ends the process; a failed request here only fails that request.
int on_x_error(Display *display, XErrorEvent *event)
{
	char text[128];
	XGetErrorText(display, event->error_code, text, sizeof text);
	g_x_errors++;
	host_log("X error: %s (request %u.%u)", text, event->request_code, event->minor_code);
	return 0;
}

Display *connect(const std::string &name, std::string *error)
{
	// Called for each connection; the handler is the same function, so setting it again changes
	// nothing.
	XSetErrorHandler(on_x_error);
	Display *d = XOpenDisplay(name.c_str());
	if (!d) *error = "cannot open display " + name;
	return d;
}

} // namespace

unsigned long keysym_for_code(int32_t code)
{
	// Ranges first: 4 gives XK_a, 29 XK_z, 30 XK_1 and 38 XK_9, while 39 gives XK_0 because HID
	// puts zero after nine.
	if (code >= 4 && code <= 29) return XK_a + static_cast<unsigned long>(code - 4);
	if (code >= 30 && code <= 38) return XK_1 + static_cast<unsigned long>(code - 30);
	if (code == 39) return XK_0;
	if (code >= 58 && code <= 69) return XK_F1 + static_cast<unsigned long>(code - 58);
	if (code >= 104 && code <= 115) return XK_F13 + static_cast<unsigned long>(code - 104);
	if (code >= 89 && code <= 97) return XK_KP_1 + static_cast<unsigned long>(code - 89);
	for (const KeyName &k : kKeys)
		if (k.code == code) return k.keysym;
	return 0;
}

uint32_t x_button_for(int32_t button)
{
	// X numbers the wheel as buttons 4 to 7, so the side buttons come after it.
	constexpr uint32_t kButtons[] = {0, 1, 2, 3, 8, 9};
	// Index 0 is never used; for example side button 4 becomes X button 8.
	return button >= 1 && button <= 5 ? kButtons[button] : 0;
}

// ---------------------------------------------------------------------------------------------
// Capture

struct X11Capture::State {
	Display *display = nullptr;
	Window root = 0;
	XImage *image = nullptr;
	XShmSegmentInfo shm{};
	bool use_shm = false;
	bool fixes = false;
	// A zero serial and an empty image make the first cursor call convert the image whatever its
	// serial.
	unsigned long cursor_serial = 0;
	int cursor_x = -1, cursor_y = -1;
	std::vector<uint8_t> cursor_image;
	TovrinCursor cursor{};
};

X11Capture::X11Capture() : s_(std::make_unique<State>()) {}

X11Capture::~X11Capture()
{
	if (!s_->display) return;
	if (s_->use_shm && s_->image) {
		// The server detaches before the image is destroyed; nulling data keeps XDestroyImage from
		// freeing the shared memory, which shmdt then unmaps.
		XShmDetach(s_->display, &s_->shm);
		s_->image->data = nullptr;
		XDestroyImage(s_->image);
		shmdt(s_->shm.shmaddr);
	} else if (s_->image) {
		XDestroyImage(s_->image);
	}
	XCloseDisplay(s_->display);
}

bool X11Capture::open(const std::string &name, std::string *error)
{
	Display *d = s_->display = connect(name, error);
	if (!d) return false;
	s_->root = DefaultRootWindow(d);
	XWindowAttributes attributes{};
	XGetWindowAttributes(d, s_->root, &attributes);
	// Both sides are cut independently, so a 2560x1440 screen is shared as its top-left 1920x1080.
	width_ = std::min<uint32_t>(static_cast<uint32_t>(attributes.width), kMaxWidth);
	height_ = std::min<uint32_t>(static_cast<uint32_t>(attributes.height), kMaxHeight);
	if (static_cast<uint32_t>(attributes.width) > width_ ||
	    static_cast<uint32_t>(attributes.height) > height_)
		host_log("the screen is %dx%d; sharing its top-left %ux%u", attributes.width,
		         attributes.height, width_, height_);
	const int screen = DefaultScreen(d);
	Visual *visual = DefaultVisual(d, screen);
	// The mask test requires red in bits 16 to 23 and blue in bits 0 to 7 of each pixel, matching
	// the BGRA that grab hands out.
	if (DefaultDepth(d, screen) < 24 || visual->red_mask != 0xFF0000 || visual->blue_mask != 0xFF) {
		*error = "only 24- or 32-bit true-colour displays can be shared";
		return false;
	}
	if (XShmQueryExtension(d)) {
		XImage *image = XShmCreateImage(d, visual, static_cast<unsigned>(DefaultDepth(d, screen)),
		                                ZPixmap, nullptr, &s_->shm, width_, height_);
		// Other pixel sizes fall back to XGetImage; the segment is sized from the image's own row
		// length, which may exceed width * 4.
		if (image && image->bits_per_pixel == 32) {
			s_->shm.shmid =
			        shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * height_,
			               IPC_CREAT | 0600);
			void *at = s_->shm.shmid >= 0 ? shmat(s_->shm.shmid, nullptr, 0)
			                              : reinterpret_cast<void *>(-1);
			if (at != reinterpret_cast<void *>(-1)) {
				s_->shm.shmaddr = image->data = static_cast<char *>(at);
				s_->shm.readOnly = False;
				// XShmAttach reports errors asynchronously, so the error count is taken before,
				// XSync waits for the server's answer, and a changed count marks failure.
				const int errors = g_x_errors.load();
				const bool attached = XShmAttach(d, &s_->shm);
				XSync(d, False);
				// Marked for removal now: the segment goes when both sides detach, even on a
				// crash.
				shmctl(s_->shm.shmid, IPC_RMID, nullptr);
				if (attached && g_x_errors.load() == errors) {
					s_->image = image;
					s_->use_shm = true;
				} else {
					shmdt(at);
				}
			}
		}
		if (!s_->use_shm && image) {
			// The image never owned its data, so the pointer is cleared before the image is
			// destroyed.
			image->data = nullptr;
			XDestroyImage(image);
		}
	}
	if (!s_->use_shm) host_log("XShm is not usable on %s; taking pictures with XGetImage", name.c_str());
	int event_base = 0, error_base = 0;
	// Without XFixes, cursor returns false on every call.
	s_->fixes = XFixesQueryExtension(d, &event_base, &error_base);
	return true;
}

bool X11Capture::grab(const uint8_t **pixels, uint32_t *stride)
{
	if (s_->use_shm) {
		if (!XShmGetImage(s_->display, s_->root, s_->image, 0, 0, AllPlanes)) return false;
	} else {
		// The fallback allocates a new image each call, so the previous grab's pixels are freed
		// here.
		if (s_->image) XDestroyImage(s_->image);
		s_->image = XGetImage(s_->display, s_->root, 0, 0, width_, height_, AllPlanes, ZPixmap);
		if (!s_->image || s_->image->bits_per_pixel != 32) return false;
	}
	*pixels = reinterpret_cast<const uint8_t *>(s_->image->data);
	*stride = static_cast<uint32_t>(s_->image->bytes_per_line);
	return true;
}

bool X11Capture::cursor(TovrinCursor *cursor, std::vector<uint8_t> *image, bool *changed)
{
	*changed = false;
	if (!s_->fixes) return false;
	XFixesCursorImage *c = XFixesGetCursorImage(s_->display);
	if (!c) return false;
	// Conversion happens only when the cursor's serial changes; motion alone updates just the
	// position.
	if (c->cursor_serial != s_->cursor_serial || s_->cursor_image.empty()) {
		s_->cursor_serial = c->cursor_serial;
		const size_t count = static_cast<size_t>(c->width) * c->height;
		s_->cursor_image.resize(count * 4);
		// XFixes gives premultiplied ARGB in longs; the guest wants straight RGBA.
		for (size_t i = 0; i < count; i++) {
			const auto argb = static_cast<uint32_t>(c->pixels[i]);
			const uint32_t a = argb >> 24;
			uint8_t *p = &s_->cursor_image[i * 4];
			for (int k = 0; k < 3; k++) {
				// k of 0, 1 and 2 takes red, green and blue from bits 16, 8 and 0.
				// Un-premultiplying a=128, v=64 gives 64*255/128 = 127; min caps results above
				// 255, and a=0 pixels become fully transparent black.
				const uint32_t v = (argb >> (16 - 8 * k)) & 0xFF;
				p[k] = static_cast<uint8_t>(a ? std::min<uint32_t>(255, v * 255 / a) : 0);
			}
			p[3] = static_cast<uint8_t>(a);
		}
		s_->cursor.width = c->width;
		s_->cursor.height = c->height;
		s_->cursor.hotX = c->xhot;
		s_->cursor.hotY = c->yhot;
		s_->cursor.imageSize = static_cast<uint32_t>(s_->cursor_image.size());
		*changed = true;
	}
	if (c->x != s_->cursor_x || c->y != s_->cursor_y) {
		s_->cursor_x = c->x;
		s_->cursor_y = c->y;
		*changed = true;
	}
	XFree(c);
	// Positions are clamped into the 16-bit range of the record fields.
	s_->cursor.x = static_cast<uint16_t>(std::clamp(s_->cursor_x, 0, 65535));
	s_->cursor.y = static_cast<uint16_t>(std::clamp(s_->cursor_y, 0, 65535));
	s_->cursor.flags = 1 | 2; // position valid, image follows
	*cursor = s_->cursor;
	*image = s_->cursor_image;
	return true;
}

// ---------------------------------------------------------------------------------------------
// Input

struct X11Input::State {
	Display *display = nullptr;
	int width = 0, height = 0;
};

X11Input::X11Input() : s_(std::make_unique<State>()) {}

X11Input::~X11Input()
{
	if (!s_->display) return;
	// Collects every guest still holding a key or button and releases each, so no fake press
	// outlives the connection.
	std::set<uint32_t> guests;
	for (const auto &k : keys_)
		guests.insert(k.first);
	for (const auto &b : buttons_)
		guests.insert(b.first);
	for (uint32_t g : guests)
		release(g);
	XCloseDisplay(s_->display);
}

bool X11Input::open(const std::string &name, std::string *error)
{
	Display *d = s_->display = connect(name, error);
	if (!d) return false;
	int event_base = 0, error_base = 0, major = 0, minor = 0;
	if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
		*error = "the display " + name + " has no XTEST extension";
		return false;
	}
	// The default screen's size bounds absolute motion in apply.
	s_->width = DisplayWidth(d, DefaultScreen(d));
	s_->height = DisplayHeight(d, DefaultScreen(d));
	return true;
}

void X11Input::apply(uint32_t guest, const TovrinMessage &msg)
{
	Display *d = s_->display;
	switch (msg.type) {
	case TOVRIN_MSG_KEYBOARD: {
		const unsigned long keysym = keysym_for_code(msg.keyboard.code);
		const KeyCode code = keysym ? XKeysymToKeycode(d, keysym) : 0;
		// Keys with no keysym or no key code in this keyboard map are dropped; unmapped_ keeps the
		// log to one line per code.
		if (!code) {
			if (unmapped_.insert(msg.keyboard.code).second)
				host_log("key code %d has no key on this display; ignored",
				         msg.keyboard.code);
			return;
		}
		const std::pair<uint32_t, uint32_t> held{guest, code};
		// A repeated press is sent again but remembered once; a release is sent only if this
		// guest's press was recorded, so one guest cannot lift another's key.
		if (msg.keyboard.pressed) {
			keys_.insert(held);
		} else if (!keys_.erase(held)) {
			return; // a release of a key this guest never pressed here
		}
		XTestFakeKeyEvent(d, code, msg.keyboard.pressed, CurrentTime);
		break;
	}
	case TOVRIN_MSG_MOUSE_BUTTON: {
		const uint32_t button = x_button_for(msg.mouseButton.button);
		if (!button) return;
		const std::pair<uint32_t, uint32_t> held{guest, button};
		if (msg.mouseButton.pressed) {
			buttons_.insert(held);
		} else if (!buttons_.erase(held)) {
			return;
		}
		XTestFakeButtonEvent(d, button, msg.mouseButton.pressed, CurrentTime);
		break;
	}
	case TOVRIN_MSG_MOUSE_WHEEL: {
		// Fine-grained wheels send parts of a notch; X knows only whole clicks.
		auto &left = wheel_[guest];
		// Leftovers build up per guest: a y of 300 gives two clicks of button 4 and keeps 60; a
		// later -190 brings it to -130, one click of button 5, keeping -10.
		left.first += msg.mouseWheel.x;
		left.second += msg.mouseWheel.y;
		auto clicks = [&](int32_t *part, uint32_t up, uint32_t down) {
			for (; *part >= kWheelStep; *part -= kWheelStep) {
				XTestFakeButtonEvent(d, up, True, CurrentTime);
				XTestFakeButtonEvent(d, up, False, CurrentTime);
			}
			for (; *part <= -kWheelStep; *part += kWheelStep) {
				XTestFakeButtonEvent(d, down, True, CurrentTime);
				XTestFakeButtonEvent(d, down, False, CurrentTime);
			}
		};
		clicks(&left.second, 4, 5); // positive y scrolls up
		clicks(&left.first, 7, 6);  // positive x scrolls right
		break;
	}
	case TOVRIN_MSG_MOUSE_MOTION:
		if (msg.mouseMotion.relative) {
			XTestFakeRelativeMotionEvent(d, msg.mouseMotion.x, msg.mouseMotion.y, CurrentTime);
		} else {
			// Absolute positions are clamped onto the screen, and the screen argument -1 targets
			// the pointer's current screen; relative motion is passed through unclamped.
			XTestFakeMotionEvent(d, -1, std::clamp(msg.mouseMotion.x, 0, s_->width - 1),
			                     std::clamp(msg.mouseMotion.y, 0, s_->height - 1), CurrentTime);
		}
		break;
	case TOVRIN_MSG_RELEASE:
		release(guest);
		// Returns without the flush below because release flushes itself.
		return;
	default:
		return; // gamepads have no place on an X display
	}
	XFlush(d);
}

void X11Input::release(uint32_t guest)
{
	Display *d = s_->display;
	for (auto it = keys_.begin(); it != keys_.end();) {
		if (it->first != guest) {
			++it;
			continue;
		}
		// Each held key of this guest gets a release and is forgotten; other guests' entries are
		// stepped over.
		XTestFakeKeyEvent(d, it->second, False, CurrentTime);
		it = keys_.erase(it);
	}
	for (auto it = buttons_.begin(); it != buttons_.end();) {
		if (it->first != guest) {
			++it;
			continue;
		}
		XTestFakeButtonEvent(d, it->second, False, CurrentTime);
		it = buttons_.erase(it);
	}
	// Any partial wheel motion is dropped, so a returning guest starts from zero.
	wheel_.erase(guest);
	XFlush(d);
}

} // namespace tovrin_host
