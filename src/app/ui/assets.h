// The program's embedded fonts (stb-compressed) and stored images, generated at build time from
// data/ by the font_pack tool.
#pragma once

namespace tovrin::app::assets
{

extern const unsigned char font_regular[];
extern const unsigned int font_regular_size;
extern const unsigned char font_bold[];
extern const unsigned int font_bold_size;
extern const unsigned char font_light[];
extern const unsigned int font_light_size;
extern const unsigned char font_mono[];
extern const unsigned int font_mono_size;
extern const unsigned char font_icons[];
extern const unsigned int font_icons_size;
extern const unsigned char default_avatar[];
extern const unsigned int default_avatar_size;

} // namespace tovrin::app::assets
