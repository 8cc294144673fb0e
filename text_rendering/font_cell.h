// The atlas grid and the size of its cells, apart from the atlas record: the
// font drawing module sizes a font's cell before any atlas holds it, and the
// font atlas lays its cells out by the same grid.
#pragma once

#include <cstdint>

// The atlas grid: FONT_ATLAS_COLUMNS x FONT_ATLAS_ROWS cells of glyph_max_w x
// glyph_max_h pixels, one for each glyph cache slot. Slot s is the cell in
// column s % FONT_ATLAS_COLUMNS of row s / FONT_ATLAS_COLUMNS, rows from the
// top. The vertex shader spells the row count out too (ATLAS_ROWS there).
constexpr uint32_t FONT_ATLAS_COLUMNS = 128;
constexpr uint32_t FONT_ATLAS_ROWS = 4;

// One bit for each atlas cell, and so for each glyph cache slot; {} is all
// clear.
struct font_cell_bits {
    uint64_t word[FONT_ATLAS_COLUMNS * FONT_ATLAS_ROWS / 64];
};

inline void font_cell_bits_set(font_cell_bits *b, uint32_t cell)
{
    b->word[cell / 64] |= (uint64_t)1 << (cell % 64);
}

inline bool font_cell_bits_test(const font_cell_bits *b, uint32_t cell)
{
    return (b->word[cell / 64] >> (cell % 64) & 1) != 0;
}

// Cell size and the depth below the baseline, from the font's bounding box
// (font units, y up) and the scale, all in single precision as the loader
// computes them. Each end times the scale must be under 2^24 in magnitude
// (the loader refuses a box that scales larger), so that the results fit.
struct font_cell {
    int32_t max_w;
    int32_t max_h;
    int32_t descent; // whole pixels below the baseline
};

inline font_cell font_cell_size(int x0, int y0, int x1, int y1, float scale)
{
    // Each step rounds to single precision; the descent is added to both ends
    // of the height on purpose, which can change the truncated result by one.
    font_cell c;
    c.descent = (int32_t)((float)-y0 * scale);
    float right = (float)x1 * scale;
    float left = (float)x0 * scale;
    c.max_w = (int32_t)(right - left);
    float top = (float)y1 * scale + (float)c.descent;
    float bottom = (float)y0 * scale + (float)c.descent;
    c.max_h = (int32_t)(top - bottom);
    return c;
}
