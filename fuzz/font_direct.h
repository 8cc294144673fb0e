// What the font atlas does with a file, without the atlas: the font check,
// then stb_truetype on what the check lets through, glyph by glyph with the
// font module's own opening, lookup and drawing steps
// (text_rendering/font_draw.h) in a cell-sized buffer. font_load would also
// make the glyph cache, whose hash map block costs more than all of this; the
// atlas path itself is covered by the tests. stb_truetype is the one compiled
// into the library's font_draw.cpp, with the font module's hooks and work
// budget (font_stb.h), so it is instrumented and bounded as the atlas bounds
// it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "font.h"
#include "font_check.h"
#include "font_draw.h"

// Draws codes[0, n) from file as the atlas would at 20 pixels; returns
// whether the font was accepted. When must_draw is given, a glyph it says
// stb_truetype would draw exactly as before (its bytes unchanged) is not
// drawn again. As in font_load, the printable ASCII among the codes is drawn
// within FONT_PRELOAD_WORK in all (each glyph within FONT_GLYPH_WORK); once
// that is spent, the rest of it is drawn empty and the font still counts as
// accepted.
inline bool fuzz_draw_font(const std::vector<unsigned char> &file, const uint32_t *codes, size_t n,
                           bool (*must_draw)(uint32_t glyph) = nullptr)
{
    font_checked check;
    const unsigned char *data = file.data();
    font_opened f;
    bool ok = font_open(&check, data, (int32_t)file.size(), 20, &f);
    if (ok) {
        font_cell cell = f.cell;
        std::vector<unsigned char> bitmap((size_t)cell.max_w * cell.max_h);
        int64_t preload_left = FONT_PRELOAD_WORK;
        bool preload_over = false;
        for (size_t i = 0; i < n; i++) {
            font_lookup l = font_look_up(&check, data, codes[i]);
            if (!l.drawable || (must_draw != nullptr && !must_draw(l.index)))
                continue;
            bool ascii = codes[i] >= FONT_ASCII_FIRST && codes[i] <= FONT_ASCII_LAST;
            font_draw(f.stb, l.index, f.scale, bitmap.data(), cell.max_w, cell.max_h,
                      FONT_GLYPH_WORK, ascii, &preload_left, &preload_over);
        }
    }
    font_close(&f);
    font_check_free(&check);
    return ok;
}
