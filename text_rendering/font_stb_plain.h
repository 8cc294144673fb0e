// stb_truetype's plain path (font_stb_plain.cpp): its rasteriser with
// nothing counted or charged, for the glyphs font_stb.h bounds below their
// budget. Internal to the library (font_stb.h calls it); not installed.
// Include it after <stb_truetype.h>, whose types it takes: each side
// compiles its own copy of stb_truetype (STBTT_STATIC), with the same types.
#pragma once

// stbtt_Rasterize(gbm, 0.35f, vertices, num_verts, scale, scale, 0, 0, ix0,
// iy0, 1, nullptr), except that a glyph with no contour clears the bitmap (as
// the charged path does: stb_truetype would leave the glyph drawn before);
// its failed assertions are added to *assertions.
void font_stb_rasterize_plain(stbtt__bitmap *gbm, stbtt_vertex *vertices, int num_verts,
                              float scale, int ix0, int iy0, unsigned *assertions);
