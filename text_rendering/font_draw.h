// The font module's steps below the atlas and the glyph cache: the font taken
// as a whole (its check, stb_truetype's parse, the scale and the cell), then
// per glyph its lookup (glyph index, metrics, whether the font check lets
// stb_truetype draw it) and its drawing into a scratch bitmap within the work
// budgets. stb_truetype is compiled into font_draw.cpp, with the hooks of
// font_stb.h, and its rasteriser once more into font_stb_plain.cpp, for the
// glyphs drawn on its plain path; font.cpp calls these, and so do the fuzz
// targets that draw as the atlas draws.
//
//   font_opened f;
//   if (!font_open(&check, data, file_size, size, &f))
//       refuse(f.check, f.where);
//   font_lookup l = font_look_up(&check, data, code);
//   font_drawing d = {};
//   if (l.drawable)
//       d = font_draw(f.stb, l.index, f.scale, bitmap, w, h, FONT_GLYPH_WORK, preloading,
//                     &preload_left, &preload_over);
//   font_close(&f);
#pragma once

#include <cstdint>

#include "font_cell.h"
#include "font_check.h"

// stb_truetype's parse of a font; only font_draw.cpp sees inside it.
struct stbtt_fontinfo;

// A font as a load takes it: stb_truetype's view of it (owned, freed by
// font_close), the scale for the pixel size and the atlas cell; or the check
// that refused it, and where.
struct font_opened {
    stbtt_fontinfo *stb;
    float scale;
    font_cell cell;
    const char *check, *where;
};

// Takes the font in data (size bytes) at px pixels as font_load does: the font
// check, stb_truetype's parse of its table directory, then the cell of its
// bounding box, which must be at least a pixel each way and make an atlas
// whose byte count fits in 32 bits. On false, f->check and f->where name the
// refusal (and check->check and check->where when the font check made it),
// and f->stb is null. data must outlive f.
bool font_open(font_checked *check, const unsigned char *data, int32_t size, int32_t px,
               font_opened *f);

// Frees what font_open kept; f->stb is null after, and may be null before.
void font_close(font_opened *f);

// A code's glyph index, its horizontal metrics (font units) and whether the
// font check lets stb_truetype draw it.
struct font_lookup {
    uint32_t index;
    int advance, lsb;
    bool drawable;
};
font_lookup font_look_up(font_checked *check, const unsigned char *data, uint32_t code);

// How a drawing ended: drawn, given up over its work budget, or found
// inconsistent by stb_truetype's assertions (its pixels are not to be used).
enum font_draw_end { FONT_DRAWN, FONT_OVER_BUDGET, FONT_INCONSISTENT };

// The glyph's bitmap box at the scale (pixels, y down from the baseline), the
// work its drawing took (for a glyph drawn on stb_truetype's plain path, the
// bound of its work it was charged), and how it ended.
struct font_drawing {
    int x0, y0, x1, y1;
    int64_t spent;
    font_draw_end end;
};

// Draws a glyph the font check lets through into bitmap (w x h, rows w apart)
// within glyph_budget and, while preloading, within what is left of the
// preload's budget: *preload_left loses the work spent, and *preload_over is
// set once a glyph is given up because the preload's budget ran out. A glyph
// whose outline bounds its work within its budget is drawn on stb_truetype's
// plain path and charged that bound (while preloading, only while the
// preload keeps a glyph's budget beyond half the bounds it was charged so).
// A preload glyph that takes more than the least the preload may have left
// has those glyphs' work counted first (each drawn again, counted, into
// bitmap) and is drawn again within what that leaves, so every glyph of the
// preload is drawn or given up as with its work counted glyph by glyph. A
// font's preload draws at its one scale into bitmaps of one size, its calls
// one after the other.
font_drawing font_draw(const stbtt_fontinfo *stb, uint32_t index, float scale,
                       unsigned char *bitmap, int w, int h, int64_t glyph_budget, bool preloading,
                       int64_t *preload_left, bool *preload_over);
