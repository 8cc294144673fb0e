#include "font_draw.h"

#include <cmath>
#include <cstring>

#include "util.h"

// stb_truetype is compiled into this file, its functions private to it, with
// its assertions made non-fatal and its work bounded (font_stb.h). The
// assertion count is cleared before each call into stb_truetype whose result
// is used and read after it; a font whose parse trips one is refused, a glyph
// whose outline or rasterisation trips one is drawn empty, since its pixels
// come from an inconsistent state. A glyph whose drawing goes over its work
// budget is given up and drawn empty too.
#include "font_stb.h"

// stb_truetype's parse of a font (font_opened::stb points to it), and the
// glyphs of its preload drawn on stb_truetype's plain path, which the
// preload was charged by their bounds (owed_spent in all), their work not
// counted yet.
struct font_stb_font {
    stbtt_fontinfo info;
    uint32_t *owed;
    size_t owed_count, owed_room;
    int64_t owed_spent;
    int64_t left_after; // what the preload had left after its last glyph
};

bool font_open(font_checked *check, const unsigned char *data, int32_t size, int32_t px,
               font_opened *f)
{
    f->stb = nullptr;
    if (!font_check(data, size, px, check)) {
        f->check = check->check;
        f->where = check->where;
        return false;
    }
    f->stb = &((font_stb_font *)ecalloc(1, sizeof(font_stb_font)))->info;
    font_stb_assertions = 0;
    if (stbtt_InitFont(f->stb, data, 0) == 0 || font_stb_assertions != 0) {
        font_close(f);
        f->check = "stb_truetype does not parse it";
        f->where = "table directory";
        return false;
    }
    f->scale = stbtt_ScaleForPixelHeight(f->stb, (float)px);
    int x0, y0, x1, y1;
    stbtt_GetFontBoundingBox(f->stb, &x0, &y0, &x1, &y1);
    // The cell's sums and differences of the box's ends stay within 32 bits
    // when each end is under 2^24 pixels; a larger one could not make an
    // atlas that fits in 32 bits anyway.
    bool box_fits = true;
    f->cell = {};
    const int ends[4] = {x0, y0, x1, y1};
    for (int end : ends)
        box_fits = box_fits && fabsf((float)end * f->scale) < 16777216.0f;
    if (box_fits)
        f->cell = font_cell_size(x0, y0, x1, y1, f->scale);
    const uint64_t cells = (uint64_t)FONT_ATLAS_COLUMNS * FONT_ATLAS_ROWS;
    if (!box_fits || f->cell.max_w <= 0 || f->cell.max_h <= 0 ||
        (uint64_t)f->cell.max_w * (uint64_t)f->cell.max_h * cells > UINT32_MAX) {
        font_close(f);
        f->check = "atlas too large";
        f->where = "head";
        return false;
    }
    f->check = f->where = nullptr;
    return true;
}

void font_close(font_opened *f)
{
    font_stb_font *font = (font_stb_font *)f->stb;
    if (font != nullptr)
        efree(font->owed);
    efree(font);
    f->stb = nullptr;
}

font_lookup font_look_up(font_checked *check, const unsigned char *data, uint32_t code)
{
    font_lookup l;
    l.index = font_check_glyph_index(check, data, code);
    font_check_metrics(check, data, l.index, &l.advance, &l.lsb);
    l.drawable = font_check_drawable(check, l.index);
    return l;
}

// Counts the work of the preload's glyphs drawn on the plain path, drawing
// each again on the charged path into bitmap with the budget lifted, and
// gives the preload back what their bounds took over it: *preload_left is
// then what the work counted glyph by glyph leaves.
static void font_settle(font_stb_font *font, float scale, unsigned char *bitmap, int w, int h,
                        int64_t *preload_left)
{
    int64_t counted = 0;
    for (size_t i = 0; i < font->owed_count; i++) {
        int64_t spent = 0;
        font_stb_draw(&font->info, (int)font->owed[i], scale, bitmap, w, h, INT64_MAX / 4, -1,
                      &spent);
        counted += spent;
    }
    *preload_left += font->owed_spent - counted;
    font->owed_count = 0;
    font->owed_spent = 0;
}

static void font_owe(font_stb_font *font, uint32_t index, int64_t spent)
{
    if (font->owed_count == font->owed_room) {
        size_t room = font->owed_room == 0 ? 128 : 2 * font->owed_room;
        uint32_t *owed = (uint32_t *)emalloc(room * sizeof(uint32_t));
        if (font->owed_count != 0)
            memcpy(owed, font->owed, font->owed_count * sizeof(uint32_t));
        efree(font->owed);
        font->owed = owed;
        font->owed_room = room;
    }
    font->owed[font->owed_count++] = index;
    font->owed_spent += spent;
}

font_drawing font_draw(const stbtt_fontinfo *stb, uint32_t index, float scale,
                       unsigned char *bitmap, int w, int h, int64_t glyph_budget, bool preloading,
                       int64_t *preload_left, bool *preload_over)
{
    // The font's own block, which font_open allocated writable.
    font_stb_font *font = (font_stb_font *)const_cast<stbtt_fontinfo *>(stb);
    font_drawing d;
    stbtt_GetGlyphBitmapBoxSubpixel(stb, (int)index, scale, scale, 0, 0, &d.x0, &d.y0, &d.x1,
                                    &d.y1);
    // A glyph drawn on stb_truetype's plain path is charged its bound, so
    // while the preload owes such glyphs, what the work counted glyph by
    // glyph would leave it is between left and left + owed. A glyph is drawn
    // within the most the preload may have left; if it took more than the
    // least, the owed glyphs' work is counted (each drawn again) and it is
    // drawn again within what that leaves, so that every glyph is drawn or
    // given up as with the work counted glyph by glyph. So that the count is
    // seldom needed, while preloading a glyph takes the plain path only if it
    // leaves the least at least a glyph's budget more than half it owes. A
    // preload left otherwise than its last glyph left it is another one.
    if (preloading && *preload_left != font->left_after)
        font->owed_count = 0, font->owed_spent = 0;
    int64_t left = preloading ? *preload_left : INT64_MAX;
    int64_t owed = preloading ? font->owed_spent : 0;
    for (;;) {
        int64_t least = left < 0 ? 0 : left < glyph_budget ? left : glyph_budget;
        int64_t most = left + owed < 0              ? 0
                       : left + owed < glyph_budget ? left + owed
                                                    : glyph_budget;
        int64_t plain_most = least;
        if (preloading && left - glyph_budget - owed / 2 < plain_most)
            plain_most = left - glyph_budget - owed / 2;
        font_stb_assertions = 0;
        d.spent = 0;
        bool drawn = font_stb_draw_at(stb, (int)index, scale, d.x0, d.y0, bitmap, w, h, most,
                                      plain_most, &d.spent);
        if (d.spent > least && owed != 0) {
            font_settle(font, scale, bitmap, w, h, preload_left);
            left = *preload_left;
            owed = 0;
            continue;
        }
        // Given up here only within a budget the exact count would give it.
        bool over = !drawn && font_stb_assertions == 0;
        if (preloading) {
            *preload_left -= d.spent;
            *preload_over = *preload_over || (over && left < glyph_budget);
            if (font_stb_drew_plain)
                font_owe(font, index, d.spent);
            font->left_after = *preload_left;
        }
        d.end = font_stb_assertions != 0 ? FONT_INCONSISTENT : over ? FONT_OVER_BUDGET : FONT_DRAWN;
        return d;
    }
}
