#include "font.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cache.h"
#include "font_check.h"
#include "font_draw.h"
#include "png.h"
#include "util.h"

static_assert(FONT_ATLAS_COLUMNS * FONT_ATLAS_ROWS == CACHE_SLOTS, "one atlas cell per cache slot");

// Known only to this module.
struct font_priv {
    font_opened font;      // stb_truetype's parse, the scale and the cell
    font_checked check;    // which glyphs stb_truetype may draw, and the codepoint lookup
    int32_t baseline;      // height of the font's box above the baseline
    unsigned char *bitmap; // scratch glyph image, glyph_max_w x glyph_max_h
    // While the load draws printable ASCII: the work left of its budget, and
    // whether it ran out.
    bool preloading, preload_over;
    int64_t preload_left;
    font_stats stats;
    // The atlas rows drawn into since the last font_dump, from changed_top
    // to before changed_end: only those can differ from the image it wrote.
    uint32_t changed_top, changed_end;
};

static int64_t glyph_work_budget = FONT_GLYPH_WORK;
static int64_t preload_work_budget = FONT_PRELOAD_WORK;

void font_set_work_budget(int64_t glyph, int64_t preload)
{
    glyph_work_budget = glyph;
    preload_work_budget = preload;
}

font_stats font_get_stats(const font_atlas *atlas)
{
    return atlas != nullptr && atlas->priv != nullptr ? ((const font_priv *)atlas->priv)->stats
                                                      : font_stats{};
}

font_atlas *font_init()
{
    font_atlas *atlas = (font_atlas *)ecalloc(1, sizeof(font_atlas));
    atlas->priv = ecalloc(1, sizeof(font_priv));
    return atlas;
}

// Says on standard error why the font at path is refused.
static int32_t refuse_font(const char *path, const char *check, const char *where)
{
    fprintf(stderr, "font: %s refused: %s (%s)\n", path, check, where);
    return -1;
}

int32_t font_load(font_atlas *atlas, const char *path, int32_t size)
{
    if (atlas == nullptr || path == nullptr)
        return -1;
    // One font per atlas: a second load would free the font its cells were
    // drawn from (and leak the first one's buffers), so it is refused and the
    // loaded font stays in use.
    if (atlas->atlas != nullptr)
        return refuse_font(path, "a font is already loaded", "atlas");
    font_priv *p = (font_priv *)atlas->priv;

    // A refused load kept its file's bytes; this load replaces them.
    efree(atlas->file);
    atlas->file = nullptr;
    atlas->file_size = 0;
    dump_file(path, &atlas->file, &atlas->file_size);
    const unsigned char *data = (const unsigned char *)atlas->file;
    font_close(&p->font);
    font_check_free(&p->check);
    if (!font_open(&p->check, data, atlas->file_size, size, &p->font))
        return refuse_font(path, p->font.check, p->font.where);
    font_cell cell = p->font.cell;

    atlas->glyph_max_w = (uint32_t)cell.max_w;
    atlas->glyph_max_h = (uint32_t)cell.max_h;
    uint32_t cell_bytes = atlas->glyph_max_w * atlas->glyph_max_h;
    atlas->atlas = (unsigned char *)ecalloc(cell_bytes * CACHE_SLOTS, 1);
    p->baseline = cell.max_h - cell.descent;
    p->bitmap = (unsigned char *)emalloc(cell_bytes);
    atlas->width = atlas->glyph_max_w * FONT_ATLAS_COLUMNS;
    atlas->height = atlas->glyph_max_h * FONT_ATLAS_ROWS;
    atlas->size = size;
    p->changed_top = 0; // a new atlas: every row
    p->changed_end = atlas->height;

    cache_init();
    // Printable ASCII, within the preload's budget: once it is spent, the
    // glyphs left are given up and drawn empty, so that no load takes longer,
    // and the font loads.
    p->stats = {};
    p->preloading = true;
    p->preload_over = false;
    p->preload_left = preload_work_budget;
    for (uint32_t code = FONT_ASCII_FIRST; code <= FONT_ASCII_LAST; code++)
        if (font_get_glyph_texture(atlas, code, nullptr) == nullptr)
            return -1;
    p->preloading = false;
    if (p->preload_over)
        fprintf(stderr, "font: %s: printable ASCII over its work budget, the rest of it drawn empty\n",
                path);
    return 0;
}

// The drawn glyph, gw x gh of the scratch bitmap, into the atlas at cell,
// and its rows noted as drawn into since the last font_dump.
static void copy_into_cell(font_atlas *atlas, font_cell_pos cell, int32_t gw, int32_t gh)
{
    font_priv *p = (font_priv *)atlas->priv;
    for (int32_t r = 0; r < gh; r++)
        memcpy(atlas->atlas + (size_t)(cell.v + r) * atlas->width + cell.u,
               p->bitmap + r * (int32_t)atlas->glyph_max_w, (size_t)gw);
    if (gh > 0) {
        uint32_t end = cell.v + (uint32_t)gh;
        p->changed_top = cell.v < p->changed_top ? cell.v : p->changed_top;
        p->changed_end = end > p->changed_end ? end : p->changed_end;
    }
}

// Rasterises code into the lowest free cell and caches its record. Kept out
// of line so that a cache hit does not pay for this path's stack frame.
__attribute__((noinline)) static const font_glyph *rasterise_glyph(font_atlas *atlas, uint32_t code)
{
    font_priv *p = (font_priv *)atlas->priv;
    int max_w = (int)atlas->glyph_max_w;
    int max_h = (int)atlas->glyph_max_h;
    const unsigned char *data = (const unsigned char *)atlas->file;
    font_lookup l = font_look_up(&p->check, data, code);
    float scale = p->font.scale;
    int32_t pixel_advance = (int32_t)((float)l.advance * scale);
    int32_t pixel_x = (int32_t)((float)l.lsb * scale);
    // A glyph the check found defective is never given to stb_truetype: it
    // is drawn empty, with its advance. One that is, is drawn within its own
    // budget, and while preloading within what is left of the preload's.
    font_drawing d = {};
    bool drawn = l.drawable;
    if (!drawn) {
        p->stats.defective++;
    } else {
        d = font_draw(p->font.stb, l.index, scale, p->bitmap, max_w, max_h, glyph_work_budget,
                      p->preloading, &p->preload_left, &p->preload_over);
        p->stats.most_work = d.spent > p->stats.most_work ? d.spent : p->stats.most_work;
        p->stats.total_work += d.spent;
        drawn = d.end == FONT_DRAWN;
        if (d.end == FONT_INCONSISTENT)
            p->stats.inconsistent++;
        else if (d.end == FONT_OVER_BUDGET)
            p->stats.over_budget++;
        else
            p->stats.drawn++;
    }
    int32_t pixel_y = max_h + d.y0;

    // Rounding the box outward can make it larger than the cell; the
    // rasteriser drew only the cell-sized part, so copy and record that.
    int32_t gw = d.x1 - d.x0;
    int32_t gh = d.y1 - d.y0;
    gw = gw < 0 ? 0 : gw > max_w ? max_w : gw;
    gh = gh < 0 ? 0 : gh > max_h ? max_h : gh;
    if (!drawn)
        gw = gh = 0; // drawn empty, with its advance and offsets

    uint32_t slot = cache_get();
    font_cell_pos cell = font_slot_cell(atlas, slot);
    copy_into_cell(atlas, cell, gw, gh);

    font_glyph g = {code,
                    cell.u,
                    cell.v,
                    (uint32_t)gw,
                    (uint32_t)gh,
                    (uint32_t)pixel_advance,
                    (uint32_t)pixel_x,
                    (uint32_t)pixel_y};
    return cache_insert(&g, slot);
}

const font_glyph *font_get_glyph_texture(font_atlas *atlas, uint32_t code, int32_t *updated)
{
    if (atlas == nullptr || atlas->atlas == nullptr) {
        if (updated != nullptr)
            *updated = 0;
        return nullptr; // not loaded: there are no cells to draw into
    }
    const font_glyph *hit = cache_search(code);
    if (updated != nullptr)
        *updated = hit == nullptr;
    return hit != nullptr ? hit : rasterise_glyph(atlas, code);
}

void font_dump(const font_atlas *atlas, const char *path)
{
    // A failed write is not reported; it leaves the previous image in place.
    // Only the rows drawn into since the last one can differ from its image.
    font_priv *p = (font_priv *)atlas->priv;
    uint32_t top = p->changed_top < p->changed_end ? p->changed_top : p->changed_end;
    png_write_rows(path, atlas->atlas, atlas->width, atlas->height, top, p->changed_end);
    p->changed_top = atlas->height;
    p->changed_end = 0;
}

int32_t font_free(font_atlas *atlas)
{
    if (atlas == nullptr)
        return 0;
    font_priv *p = (font_priv *)atlas->priv;
    efree(atlas->atlas);
    efree(atlas->file);
    if (p != nullptr) {
        efree(p->bitmap);
        font_close(&p->font);
        font_check_free(&p->check);
    }
    efree(p);
    efree(atlas);
    cache_destroy();
    png_write_release(); // the spare file kept beside the atlas image
    return 0;
}

uint32_t font_glyph_slot(const font_glyph *g)
{
    return cache_slot_of(g);
}
