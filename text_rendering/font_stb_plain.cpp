// stb_truetype's plain path: its rasteriser as stbtt_Rasterize runs it, with
// nothing counted or charged, for the glyphs whose work font_stb.h bounds
// below their budget. Its blocks are its own (emalloc, efree) and its failed
// assertions are counted, not fatal, as in the charged copy of font_stb.h:
// a glyph that trips one is drawn empty either way.
#include <cstdint>
#include <cstring>

#include "util.h"

static unsigned font_stb_plain_assertions;

#define STBTT_malloc(x, u) ((void)(u), emalloc(x))
#define STBTT_free(x, u) ((void)(u), efree(x))
#define STBTT_assert(cond) ((cond) ? (void)0 : (void)font_stb_plain_assertions++)
#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb_truetype.h>
#pragma GCC diagnostic pop

#include "font_stb_plain.h"

void font_stb_rasterize_plain(stbtt__bitmap *gbm, stbtt_vertex *vertices, int num_verts,
                              float scale, int ix0, int iy0, unsigned *assertions)
{
    font_stb_plain_assertions = 0;
    int winding_count = 0;
    int *winding_lengths = nullptr;
    stbtt__point *windings = stbtt_FlattenCurves(vertices, num_verts, 0.35f / scale,
                                                 &winding_lengths, &winding_count, nullptr);
    if (windings == nullptr) {
        memset(gbm->pixels, 0, (size_t)gbm->w * (size_t)gbm->h);
    } else {
        stbtt__rasterize(gbm, windings, winding_lengths, winding_count, scale, scale, 0, 0, ix0,
                         iy0, 1, nullptr);
        STBTT_free(winding_lengths, nullptr);
        STBTT_free(windings, nullptr);
    }
    *assertions += font_stb_plain_assertions;
}
