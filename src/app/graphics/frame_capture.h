// A test hook of the render thread: with TOVRIN_FRAME_CAPTURE_DIR set in the environment, a test
// asks for the next presented frame by writing a name (letters, digits, '-', '_') into
// DIR/request. At its next present the render thread reads the frame back, writes DIR/NAME.png and
// DIR/NAME.widgets (the widgets that frame drew: rectangle, enabled, label), then removes the
// request. Without the variable nothing is made and the render thread pays one null check.
#pragma once

#include <cstdint>

namespace tovrin::app
{

struct FrameCapture;

// Null unless the environment asks for captures.
FrameCapture *frame_capture_create(void);
void frame_capture_destroy(FrameCapture **capture);
// Once per turn, before the UI frame: whether a request waits (a waiting request makes the menus
// draw even when nothing changed). Also empties the widget log so that it holds one frame.
bool frame_capture_poll(FrameCapture *capture);
// Before the swap: reads the back buffer (width x height pixels) and answers the request.
void frame_capture_write(FrameCapture *capture, int32_t width, int32_t height, float display_w,
                         float display_h);

} // namespace tovrin::app
