// The program's embedded fonts (stb-compressed) and stored images, generated at build time from
// data/ by the font_pack tool.
#pragma once

namespace tovrin::app::assets
{

// Each array below is paired with the `_size` constant after it, which gives the array's length in
// bytes. The fonts are stored stb-compressed, so `stb_decompress_length` on one of them gives the
// length of the font file it unpacks to, and that length is larger than its `_size`.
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
// From here down, each array is the image file's own bytes, unchanged. Each one decodes with
// `VYR_DecompressImage`, and the default avatar decodes to 64 x 64.
extern const unsigned char default_avatar[];
extern const unsigned int default_avatar_size;
extern const unsigned char logo_wide[];
extern const unsigned int logo_wide_size;
extern const unsigned char logo_tall[];
extern const unsigned int logo_tall_size;
extern const unsigned char background[];
extern const unsigned int background_size;
extern const unsigned char tour_0[];
extern const unsigned int tour_0_size;
extern const unsigned char tour_1[];
extern const unsigned int tour_1_size;
extern const unsigned char tour_2[];
extern const unsigned int tour_2_size;
extern const unsigned char tour_3[];
extern const unsigned int tour_3_size;
extern const unsigned char tour_4[];
extern const unsigned int tour_4_size;
extern const unsigned char keyboard_gamepad[];
extern const unsigned int keyboard_gamepad_size;
extern const unsigned char busy_picture[];
extern const unsigned int busy_picture_size;

} // namespace tovrin::app::assets
