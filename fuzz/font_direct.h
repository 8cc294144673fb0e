// What the font atlas does with a file, without the atlas: the font check,
// then stb_truetype on what the check lets through, glyph by glyph as the
// atlas draws them (the codepoint lookup, the metrics, the bitmap box and the
// bitmap in a cell-sized buffer). font_load would also make the glyph cache,
// whose hash map block costs more than all of this; the atlas path itself is
// covered by the tests. stb_truetype is compiled here with the font module's
// hooks and work budget (font_stb.h), so it is instrumented and bounded as
// the atlas bounds it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "font.h"
#include "font_check.h"

#include "font_stb.h"

// Draws codes[0, n) from file as the atlas would at 20 pixels; returns
// whether the font was accepted. When must_draw is given, a glyph it says
// stb_truetype would draw exactly as before (its bytes unchanged) is not
// drawn again. As in font_load, the printable ASCII among the codes (each
// glyph within FONT_GLYPH_WORK) is drawn within FONT_PRELOAD_WORK in all; the
// font counts as refused when that runs out.
inline bool fuzz_draw_font(const std::vector<unsigned char> &file, const uint32_t *codes, size_t n,
                           bool (*must_draw)(uint32_t glyph) = nullptr)
{
    font_checked check;
    const unsigned char *data = file.data();
    if (!font_check(data, (int32_t)file.size(), 20, &check))
        return false;
    stbtt_fontinfo info;
    font_stb_assertions = 0;
    bool ok = stbtt_InitFont(&info, data, 0) != 0 && font_stb_assertions == 0;
    if (ok) {
        float scale = stbtt_ScaleForPixelHeight(&info, 20);
        int x0, y0, x1, y1;
        stbtt_GetFontBoundingBox(&info, &x0, &y0, &x1, &y1);
        font_cell cell = font_cell_size(x0, y0, x1, y1, scale);
        ok = cell.max_w > 0 && cell.max_h > 0 && (int64_t)cell.max_w * cell.max_h < (1 << 26);
        std::vector<unsigned char> bitmap(ok ? (size_t)cell.max_w * cell.max_h : 0);
        int64_t preload_left = FONT_PRELOAD_WORK;
        for (size_t i = 0; i < n && ok; i++) {
            uint32_t glyph = font_check_glyph_index(&check, data, codes[i]);
            int advance, lsb;
            font_check_metrics(&check, data, glyph, &advance, &lsb);
            if (!font_check_drawable(&check, glyph) || (must_draw != nullptr && !must_draw(glyph)))
                continue;
            int bx0, by0, bx1, by1;
            stbtt_GetGlyphBitmapBoxSubpixel(&info, (int)glyph, scale, scale, 0, 0, &bx0, &by0, &bx1,
                                            &by1);
            bool ascii = codes[i] >= FONT_ASCII_FIRST && codes[i] <= FONT_ASCII_LAST;
            int64_t budget = FONT_GLYPH_WORK;
            bool preload_bound = ascii && preload_left < budget;
            if (preload_bound)
                budget = preload_left < 0 ? 0 : preload_left;
            int64_t spent = 0;
            font_stb_assertions = 0;
            bool drawn = font_stb_draw(&info, (int)glyph, scale, bitmap.data(), cell.max_w,
                                       cell.max_h, budget, &spent);
            if (ascii) {
                preload_left -= spent;
                ok = drawn || font_stb_assertions != 0 || !preload_bound;
            }
        }
    }
    font_check_free(&check);
    return ok;
}
