// One rasterised glyph, as the font atlas fills it, the glyph cache stores it
// and the renderer reads it; in a header of its own so that the cache, below
// the font atlas, needs nothing else of it.
#pragma once

#include <cstdint>

struct font_glyph {
    uint32_t codepoint; // the codepoint it was fetched for
    uint32_t u, v;      // top-left pixel of its atlas cell
    uint32_t w, h;      // bitmap size, at the cell's top-left corner
    uint32_t a;         // advance in pixels, truncated
    uint32_t x;         // signed: pen to bitmap left edge
    uint32_t y;         // signed: line top to bitmap top, growing downward
};
