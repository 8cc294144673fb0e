// Font atlas: one TrueType font rasterised on demand into a single-channel
// atlas of 128 x 4 equal cells, one cell for each slot of the glyph cache.
//
//   font_atlas *a = font_init();
//   if (font_load(a, "./monospace.ttf", FONT_PIXEL_HEIGHT) != 0) ...;  // preloads ASCII 32..126
//   const font_glyph *g = font_get_glyph_texture(a, cp, &updated);
//   font_dump(a, "./atlas.png");
//   font_free(a);  // also removes the spare file font_dump keeps beside the image
//
// A glyph record lives in the cache: copy it before the next fetch.
// The cache is process-wide, so one atlas is loaded at a time.
//
// An atlas is loaded once: font_load on an atlas already loaded returns -1
// and changes nothing (the loaded font stays in use). A load that is refused
// leaves the atlas not loaded, font_get_glyph_texture giving null; it keeps
// the refused file's bytes in file until font_free or the next font_load,
// which may try another file or size.
#pragma once

#include <cstdint>

#include "font_cell.h"
#include "font_glyph.h"

// The pixel height the renderer loads its font at.
constexpr int32_t FONT_PIXEL_HEIGHT = 20;

// Printable ASCII, which font_load preloads into slots 0 to 94 in this order.
constexpr uint32_t FONT_ASCII_FIRST = 32;
constexpr uint32_t FONT_ASCII_LAST = 126;

struct font_atlas {
    uint32_t width;       // FONT_ATLAS_COLUMNS * glyph_max_w
    uint32_t height;      // FONT_ATLAS_ROWS * glyph_max_h
    unsigned char *atlas; // width * height coverage bytes, rows top to bottom
    uint32_t glyph_max_w; // cell size; glyph_max_h is also the line height
    uint32_t glyph_max_h;
    int32_t size;      // pixel height loaded at
    int32_t file_size; // byte length of file
    char *file;        // the font file; the parsed font points into it
    void *priv;
};

// The top-left pixel of a cell.
struct font_cell_pos {
    uint32_t u, v;
};

inline font_cell_pos font_slot_cell(const font_atlas *atlas, uint32_t slot)
{
    return {slot % FONT_ATLAS_COLUMNS * atlas->glyph_max_w,
            slot / FONT_ATLAS_COLUMNS * atlas->glyph_max_h};
}

// The slot whose cell has its top-left pixel at (u, v).
inline uint32_t font_cell_slot(const font_atlas *atlas, font_cell_pos cell)
{
    return cell.v / atlas->glyph_max_h * FONT_ATLAS_COLUMNS + cell.u / atlas->glyph_max_w;
}

// The work budgets of drawing, in units of about a nanosecond of
// stb_truetype's rasteriser (text_rendering/font_stb.h says how each unit is
// counted inside stb_truetype's loops and why the count bounds its time): a
// glyph that would take more than FONT_GLYPH_WORK is given up and drawn
// empty, with its advance; once the load's printable ASCII has taken
// FONT_PRELOAD_WORK in all, the glyphs of it left are drawn empty (said on
// standard error) and the font still loads.
constexpr int64_t FONT_GLYPH_WORK = 3000000;
constexpr int64_t FONT_PRELOAD_WORK = 45000000;

// The budgets in force, FONT_GLYPH_WORK and FONT_PRELOAD_WORK unless set:
// the benchmarks and the corpus run lift them to time what they hold back.
void font_set_work_budget(int64_t glyph, int64_t preload);

// What became of the glyphs rasterised since the load (the preload
// included): drawn, given up over the work budget, kept from stb_truetype by
// the font check (defective), or found inconsistent by stb_truetype's own
// assertions; the most work one of them took, and the work of them all.
struct font_stats {
    uint32_t drawn, over_budget, defective, inconsistent;
    int64_t most_work, total_work;
};
font_stats font_get_stats(const font_atlas *atlas);

font_atlas *font_init();
int32_t font_load(font_atlas *atlas, const char *path, int32_t size);
const font_glyph *font_get_glyph_texture(font_atlas *atlas, uint32_t code, int32_t *updated);
void font_dump(const font_atlas *atlas, const char *path);
int32_t font_free(font_atlas *atlas);

// The slot, and so the atlas cell, of a glyph record font_get_glyph_texture
// handed out (not of a copy).
uint32_t font_glyph_slot(const font_glyph *g);
