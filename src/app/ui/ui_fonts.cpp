// The fifteen font slots: three Source Sans Pro weights, Inconsolata and the icon font, stored
// stb-compressed in the program and rasterised at the view's scale.
#include "ui/assets.h"
#include "ui/ui.h"

#include <cmath>
#include <cstdio>

namespace tovrin::app
{

namespace
{

// Dear ImGui's default range (Basic Latin and Latin-1) plus the zero-width space that label
// escaping puts between two '#'.
const ImWchar text_ranges[] = {0x0020, 0x00FF, 0x200B, 0x200B, 0};
const ImWchar icon_ranges[] = {static_cast<ImWchar>(UI_ICON_FIRST), static_cast<ImWchar>(UI_ICON_LAST), 0};

enum Face { REGULAR, BOLD, LIGHT, MONO, ICONS };

struct Slot {
	Face face;
	float size;
	float offset_y; // glyph offset, px
};

// In slot order.
constexpr Slot slots[UI_FONT_COUNT] = {
        {ICONS, 12, 2},   {ICONS, 16, 2},   {ICONS, 20, 2},   {ICONS, 24, 2},   {ICONS, 32, 2},
        {REGULAR, 16, 0}, {REGULAR, 20, 0}, {REGULAR, 24, 0}, {REGULAR, 28, 0}, {BOLD, 16, 0},
        {BOLD, 20, 0},    {BOLD, 24, 0},    {LIGHT, 68, 0},   {REGULAR, 18, 0}, {MONO, 16, 0},
};

ImFont *add_face(ImFontAtlas *atlas, Face face, float pixels, ImFontConfig *config)
{
	const unsigned char *data = nullptr;
	unsigned int size = 0;
	const char *name = "";
	switch (face) {
	case REGULAR:
		data = assets::font_regular, size = assets::font_regular_size, name = "regular";
		break;
	case BOLD:
		data = assets::font_bold, size = assets::font_bold_size, name = "bold";
		break;
	case LIGHT:
		data = assets::font_light, size = assets::font_light_size, name = "light";
		break;
	case MONO:
		data = assets::font_mono, size = assets::font_mono_size, name = "mono";
		break;
	case ICONS:
		data = assets::font_icons, size = assets::font_icons_size, name = "icons";
		break;
	}
	snprintf(config->Name, sizeof(config->Name), "%s %.0f", name, pixels);
	const ImWchar *ranges = face == ICONS ? icon_ranges : text_ranges;
	return atlas->AddFontFromMemoryCompressedTTF(data, static_cast<int>(size), pixels, config, ranges);
}

} // namespace

bool ui_fonts_stale(const UiFonts *fonts, float scale)
{
	return fonts->scale <= 0.0f || fabsf(scale - fonts->scale) > UI_FONT_REBUILD_DELTA;
}

bool ui_fonts_build(ImFontAtlas *atlas, float scale, UiFonts *fonts)
{
	*fonts = UiFonts{};
	atlas->Clear();
	atlas->TexDesiredWidth = 2048;
	for (int32_t i = 0; i < UI_FONT_COUNT; i++) {
		const Slot &slot = slots[i];
		ImFontConfig config;
		// Horizontal oversampling triples the atlas; two samples keep small text crisp, and the
		// large title face and the icons need none, which keeps the atlas within 2048 x 2048.
		config.OversampleH = slot.face == ICONS || slot.size >= 68 ? 1 : 2;
		config.GlyphOffset = ImVec2(0.0f, roundf(scale * slot.offset_y));
		ImFont *font = add_face(atlas, slot.face, roundf(scale * slot.size), &config);
		if (!font) return false;
		if (i == UI_FONT_REGULAR_18_ICONS) {
			ImFontConfig merged;
			merged.MergeMode = true;
			merged.OversampleH = 1;
			merged.PixelSnapH = true;
			merged.GlyphOffset = ImVec2(0.0f, roundf(scale * 4.0f));
			merged.GlyphMinAdvanceX = roundf(scale * 24.0f);
			if (!add_face(atlas, ICONS, roundf(scale * 18.0f), &merged)) return false;
		}
		fonts->slot[i] = font;
	}
	if (!atlas->Build()) {
		*fonts = UiFonts{};
		return false;
	}
	fonts->scale = scale;
	return true;
}

} // namespace tovrin::app
