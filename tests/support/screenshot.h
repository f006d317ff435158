// A frame the client's render thread read back (the capture hook: NAME.png and NAME.widgets in the
// capture folder): its pixels, and the widgets the frame drew with their rectangles, so that a test
// can probe colours at known places and click a widget by its label.
#pragma once

#include "vyr/crypto.h"
#include "vyr/memory.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace tovrin_test
{

struct Rgb {
	int r, g, b;
	bool operator==(const Rgb &o) const { return r == o.r && g == o.g && b == o.b; }
};

// The UI's colours are written in Dear ImGui's packed order 0xAABBGGRR.
constexpr Rgb packed_colour(uint32_t abgr)
{
	return {static_cast<int>(abgr & 0xff), static_cast<int>((abgr >> 8) & 0xff),
	        static_cast<int>((abgr >> 16) & 0xff)};
}

// Equal within a small tolerance: the software rasteriser may round a blend by a step or two.
inline bool near(Rgb a, Rgb b, int tolerance = 3)
{
	return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
	       std::abs(a.b - b.b) <= tolerance;
}

inline std::ostream &operator<<(std::ostream &out, Rgb c)
{
	char text[16];
	snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
	return out << text;
}

struct Widget {
	float x0, y0, x1, y1; // UI coordinates
	bool enabled;
	std::string label;
	float cx() const { return (x0 + x1) / 2; }
	float cy() const { return (y0 + y1) / 2; }
};

class Screenshot
{
      public:
	// Loads DIR/NAME.png and DIR/NAME.widgets; ok() says whether both were readable.
	Screenshot(const std::string &dir, const std::string &name)
	{
		std::ifstream png(dir + "/" + name + ".png", std::ios::binary);
		const std::string bytes((std::istreambuf_iterator<char>(png)),
		                        std::istreambuf_iterator<char>());
		uint32_t w = 0, h = 0;
		uint8_t *rgba =
		        bytes.empty() ? nullptr : VYR_DecompressImage(bytes.data(), bytes.size(), &w, &h);
		if (rgba) {
			pixels_.assign(rgba, rgba + static_cast<size_t>(w) * h * 4);
			width_ = static_cast<int>(w);
			height_ = static_cast<int>(h);
			VYR_Free(rgba);
		}
		std::ifstream list(dir + "/" + name + ".widgets");
		std::string line, word;
		if (std::getline(list, line)) {
			std::istringstream head(line);
			int pw = 0, ph = 0;
			head >> word >> display_w_ >> display_h_ >> word >> pw >> ph;
		}
		while (std::getline(list, line)) {
			std::istringstream in(line);
			Widget w{};
			int enabled = 0;
			if (!(in >> w.x0 >> w.y0 >> w.x1 >> w.y1 >> enabled)) continue;
			w.enabled = enabled != 0;
			std::getline(in >> std::ws, w.label);
			widgets_.push_back(w);
		}
	}

	bool ok() const { return width_ > 0 && display_w_ > 0; }
	int width() const { return width_; }
	int height() const { return height_; }
	// Pixels per UI unit (1 on a plain display).
	float ratio() const { return display_w_ > 0 ? static_cast<float>(width_) / display_w_ : 1.0f; }

	Rgb at(int x, int y) const
	{
		if (x < 0 || y < 0 || x >= width_ || y >= height_) return {-1, -1, -1};
		const uint8_t *p = &pixels_[(static_cast<size_t>(y) * width_ + x) * 4];
		return {p[0], p[1], p[2]};
	}
	// The run of pixels of colour c through (x, y) along the row: its first and last x.
	std::pair<int, int> row_run(int x, int y, Rgb c) const
	{
		int a = x, b = x;
		while (a > 0 && near(at(a - 1, y), c))
			a--;
		while (b + 1 < width_ && near(at(b + 1, y), c))
			b++;
		return {a, b};
	}
	std::pair<int, int> column_run(int x, int y, Rgb c) const
	{
		int a = y, b = y;
		while (a > 0 && near(at(x, a - 1), c))
			a--;
		while (b + 1 < height_ && near(at(x, b + 1), c))
			b++;
		return {a, b};
	}
	// How many pixels of the rectangle (pixel coordinates, ends excluded) are near colour c.
	int count(int x0, int y0, int x1, int y1, Rgb c, int tolerance = 3) const
	{
		int n = 0;
		for (int y = y0; y < y1; y++)
			for (int x = x0; x < x1; x++)
				n += near(at(x, y), c, tolerance) ? 1 : 0;
		return n;
	}

	const std::vector<Widget> &widgets() const { return widgets_; }
	// The first widget with exactly this label, or null.
	const Widget *find(const std::string &label) const
	{
		for (const Widget &w : widgets_)
			if (w.label == label) return &w;
		return nullptr;
	}
	int count_labels(const std::string &label) const
	{
		int n = 0;
		for (const Widget &w : widgets_)
			n += w.label == label ? 1 : 0;
		return n;
	}

      private:
	std::vector<uint8_t> pixels_;
	int width_ = 0, height_ = 0;
	float display_w_ = 0, display_h_ = 0;
	std::vector<Widget> widgets_;
};

} // namespace tovrin_test
