// The frame capture test hook (see frame_capture.h).
#include "graphics/frame_capture.h"

#include "ui/widget_log.h"

#include "vyr/crypto.h"
#include "vyr/memory.h"

#include <GLES2/gl2.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace tovrin::app
{

struct FrameCapture {
	std::string dir;
	std::string request; // DIR/request
	std::string name;    // the request being answered
};

namespace
{

constexpr size_t kNameMax = 64;

// The request's name, or "" when it is missing or holds anything but a plain file name.
std::string read_name(const std::string &path)
{
	FILE *file = fopen(path.c_str(), "rb");
	if (!file) return std::string();
	char text[kNameMax + 2] = "";
	const size_t length = fread(text, 1, kNameMax + 1, file);
	fclose(file);
	std::string name(text, length);
	while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
		name.pop_back();
	if (name.empty() || name.size() > kNameMax) return std::string();
	for (char c : name)
		if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return std::string();
	return name;
}

// Written whole under a temporary name, then renamed: a reader never sees half a file.
bool write_whole(const std::string &path, const void *bytes, size_t size)
{
	const std::string part = path + ".part";
	FILE *file = fopen(part.c_str(), "wb");
	if (!file) return false;
	const bool ok = fwrite(bytes, 1, size, file) == size;
	if (fclose(file) != 0 || !ok) {
		unlink(part.c_str());
		return false;
	}
	return rename(part.c_str(), path.c_str()) == 0;
}

} // namespace

FrameCapture *frame_capture_create(void)
{
	const char *dir = getenv("TOVRIN_FRAME_CAPTURE_DIR");
	if (!dir || !dir[0]) return nullptr;
	FrameCapture *capture = new FrameCapture();
	capture->dir = dir;
	capture->request = capture->dir + "/request";
	ui_widget_log_enable(true);
	return capture;
}

void frame_capture_destroy(FrameCapture **capture)
{
	if (!capture || !*capture) return;
	ui_widget_log_enable(false);
	ui_widget_log_clear();
	delete *capture;
	*capture = nullptr;
}

bool frame_capture_poll(FrameCapture *capture)
{
	if (!capture) return false;
	ui_widget_log_clear();
	capture->name = read_name(capture->request);
	return !capture->name.empty();
}

void frame_capture_write(FrameCapture *capture, int32_t width, int32_t height, float display_w,
                         float display_h)
{
	if (!capture || capture->name.empty() || width <= 0 || height <= 0) return;
	const size_t row = static_cast<size_t>(width) * 4;
	std::vector<uint8_t> pixels(row * static_cast<size_t>(height));
	glPixelStorei(GL_PACK_ALIGNMENT, 4);
	glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
	// GL's rows run bottom-up; the UI leaves alpha as cleared (it is a layer over the video), so a
	// picture for people is made opaque.
	std::vector<uint8_t> image(pixels.size());
	for (int32_t y = 0; y < height; y++) {
		memcpy(image.data() + static_cast<size_t>(y) * row,
		       pixels.data() + static_cast<size_t>(height - 1 - y) * row, row);
	}
	for (size_t i = 3; i < image.size(); i += 4)
		image[i] = 255;
	size_t size = 0;
	uint8_t *png = VYR_CompressImage(VYR_IMAGE_PNG, image.data(), static_cast<uint32_t>(width),
	                                 static_cast<uint32_t>(height), &size);
	const std::string base = capture->dir + "/" + capture->name;
	std::string widgets;
	char line[64];
	snprintf(line, sizeof line, "display %.1f %.1f pixels %d %d\n", display_w, display_h, width, height);
	widgets += line;
	for (const UiWidgetRecord &w : ui_widget_log()) {
		snprintf(line, sizeof line, "%.1f %.1f %.1f %.1f %d ", w.min.x, w.min.y, w.max.x, w.max.y,
		         w.enabled ? 1 : 0);
		widgets += line;
		for (char c : w.label)
			widgets += c == '\n' || c == '\r' ? ' ' : c;
		widgets += '\n';
	}
	const bool ok = png && write_whole(base + ".png", png, size) &&
	                write_whole(base + ".widgets", widgets.data(), widgets.size());
	VYR_Free(png);
	// The request is answered either way; a missing picture tells the test what went wrong.
	if (!ok) fprintf(stderr, "frame capture: could not write %s\n", base.c_str());
	unlink(capture->request.c_str());
	capture->name.clear();
}

} // namespace tovrin::app
