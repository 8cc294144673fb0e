// Font check: whether stb_truetype may read a TrueType file.
//
//   uint64_t *work;
//   if (font_check(data, size, 20, &work)) ...;  // then stbtt_InitFont
//   efree(work);
//
// stb_truetype trusts every offset, length and count it reads, and its time
// grows with what an outline asks of it. So before a file is handed to it,
// this checks everything it reads for the calls the font atlas makes:
// - the offset table and table directory lie inside the file;
// - head, hhea, maxp, hmtx, cmap, loca and glyf are present and long enough
//   for the fields read from them;
// - the line height (ascent - descent) is positive and the font's box at most
//   8 line heights either way, so the atlas cells stay small;
// - hmtx holds the metrics of every glyph and loca the offsets of every glyph;
// - the character map subtable stb_truetype picks is of a format it reads
//   (4, 6, 12, 13), lies inside cmap and gives only glyphs that exist;
// - every glyph outline lies inside glyf where loca says it is and reads as
//   stb_truetype reads it: no contour starting on the last off-curve point,
//   composites with x/y offsets, no cycles, transformed points within 16 bits;
// - composites within 256 components, 8 levels and 16,384 expanded vertices,
//   since stb_truetype recurses and copies vertices once per component;
// - the work of drawing each glyph at pixel_height, in line segments, within
//   65,536, and the walk itself linear in the file's size.
// Where a glyph's points lie relative to its header box is not checked:
// stb_truetype draws such glyphs, and real fonts have them.
#pragma once

#include <cstdint>

// Limit on the summed work of drawing printable ASCII, which the font atlas
// draws at load (about 16 ms; the fonts tried reach at most 18,325 at 20 px).
constexpr uint64_t FONT_CHECK_PRELOAD_WORK = 262144;

// True when data[0, size) may be read by stb_truetype for the atlas's calls
// at pixel_height. Then *work holds, per glyph index, the bound on the work of
// drawing it (the caller releases it with efree); otherwise *work is null.
bool font_check(const unsigned char *data, int32_t size, int32_t pixel_height, uint64_t **work);
