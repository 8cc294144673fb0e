// The font module's steps without the atlas and the glyph cache: the font
// taken as a whole (its check, stb_truetype's parse, the scale and the cell),
// then per glyph its lookup (glyph index, metrics, whether the font check lets
// stb_truetype draw it) and its drawing into the scratch bitmap within the work
// budgets. Included by font.cpp after font_stb.h, and by the fuzz targets that
// draw as the atlas draws; private to each file that includes it.
//
//   font_opened f;
//   if (!font_open(&check, data, file_size, size, &f))
//       refuse(f.check, f.where);
//   font_lookup l = font_look_up(&check, data, code);
//   font_drawing d = {};
//   if (l.drawable)
//       d = font_draw(&stb, l.index, scale, bitmap, w, h, FONT_GLYPH_WORK, preloading,
//                     &preload_left, &preload_over);
#pragma once

#include <cstdint>

#include "font.h"
#include "font_check.h"
#include "font_stb.h"

// A font as a load takes it: stb_truetype's view of it, the scale for the
// pixel size and the atlas cell; or the check that refused it, and where.
struct font_opened {
    stbtt_fontinfo stb;
    float scale;
    font_cell cell;
    const char *check, *where;
};

// Takes the font in data (size bytes) at px pixels as font_load does: the font
// check, stb_truetype's parse of its table directory, then the cell of its
// bounding box, which must be at least a pixel each way and make an atlas
// whose byte count fits in 32 bits. On false, f->check and f->where name the
// refusal (and check->check and check->where when the font check made it).
static bool font_open(font_checked *check, const unsigned char *data, int32_t size, int32_t px,
                      font_opened *f)
{
    if (!font_check(data, size, px, check)) {
        f->check = check->check;
        f->where = check->where;
        return false;
    }
    font_stb_assertions = 0;
    if (stbtt_InitFont(&f->stb, data, 0) == 0 || font_stb_assertions != 0) {
        f->check = "stb_truetype does not parse it";
        f->where = "table directory";
        return false;
    }
    f->scale = stbtt_ScaleForPixelHeight(&f->stb, (float)px);
    int x0, y0, x1, y1;
    stbtt_GetFontBoundingBox(&f->stb, &x0, &y0, &x1, &y1);
    f->cell = font_cell_size(x0, y0, x1, y1, f->scale);
    const uint64_t cells = (uint64_t)FONT_ATLAS_COLUMNS * FONT_ATLAS_ROWS;
    if (f->cell.max_w <= 0 || f->cell.max_h <= 0 ||
        (uint64_t)f->cell.max_w * (uint64_t)f->cell.max_h * cells > UINT32_MAX) {
        f->check = "atlas too large";
        f->where = "head";
        return false;
    }
    f->check = f->where = nullptr;
    return true;
}

// A code's glyph index, its horizontal metrics (font units) and whether the
// font check lets stb_truetype draw it.
struct font_lookup {
    uint32_t index;
    int advance, lsb;
    bool drawable;
};

static font_lookup font_look_up(font_checked *check, const unsigned char *data, uint32_t code)
{
    font_lookup l;
    l.index = font_check_glyph_index(check, data, code);
    font_check_metrics(check, data, l.index, &l.advance, &l.lsb);
    l.drawable = font_check_drawable(check, l.index);
    return l;
}

// How a drawing ended: drawn, given up over its work budget, or found
// inconsistent by stb_truetype's assertions (its pixels are not to be used).
enum font_draw_end { FONT_DRAWN, FONT_OVER_BUDGET, FONT_INCONSISTENT };

// The glyph's bitmap box at the scale (pixels, y down from the baseline), the
// work its drawing took, and how it ended.
struct font_drawing {
    int x0, y0, x1, y1;
    int64_t spent;
    font_draw_end end;
};

// Draws a glyph the font check lets through into bitmap (w x h, rows w apart)
// within glyph_budget and, while preloading, within what is left of the
// preload's budget: *preload_left loses the work spent, and *preload_over is
// set once a glyph is given up because the preload's budget ran out.
static font_drawing font_draw(const stbtt_fontinfo *stb, uint32_t index, float scale,
                              unsigned char *bitmap, int w, int h, int64_t glyph_budget,
                              bool preloading, int64_t *preload_left, bool *preload_over)
{
    font_drawing d;
    font_stb_assertions = 0;
    stbtt_GetGlyphBitmapBoxSubpixel(stb, (int)index, scale, scale, 0, 0, &d.x0, &d.y0, &d.x1,
                                    &d.y1);
    int64_t budget = glyph_budget;
    bool preload_bound = preloading && *preload_left < budget;
    if (preload_bound)
        budget = *preload_left < 0 ? 0 : *preload_left;
    d.spent = 0;
    bool drawn = font_stb_draw(stb, (int)index, scale, bitmap, w, h, budget, &d.spent);
    bool over = !drawn && font_stb_assertions == 0;
    if (preloading) {
        *preload_left -= d.spent;
        *preload_over = *preload_over || (over && preload_bound);
    }
    d.end = font_stb_assertions != 0 ? FONT_INCONSISTENT : over ? FONT_OVER_BUDGET : FONT_DRAWN;
    return d;
}
