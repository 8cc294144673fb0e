#include "font.h"

#include <cstring>
#include <stb_image_write.h>
#include <stb_truetype.h>

#include "cache.h"
#include "util.h"

// Known only to this module.
struct font_priv {
    stbtt_fontinfo stb;
    float scale;      // font units to pixels at the loaded size
    int32_t baseline; // height of the font's box above the baseline
    unsigned char *bitmap; // scratch glyph image, glyph_max_w x glyph_max_h
};

static uint32_t be16(const unsigned char *p)
{
    return (uint32_t)p[0] << 8 | p[1];
}

static uint32_t be32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Offset and length of the table with this tag, checked to lie inside the
// file; false when it is absent.
static bool find_table(const unsigned char *data, uint32_t num_tables, const char *tag,
                       uint32_t *offset, uint32_t *length)
{
    for (uint32_t i = 0; i < num_tables; i++) {
        const unsigned char *entry = data + 12 + 16 * i;
        if (memcmp(entry, tag, 4) == 0) {
            *offset = be32(entry + 8);
            *length = be32(entry + 12);
            return true;
        }
    }
    return false;
}

// stb_truetype trusts the offsets it reads. Before handing it the file, check
// that the offset table, the table directory, the tables it reads at load time
// and the cmap subtable it picks all lie inside the file. Glyph outlines are
// trusted: the font is supplied with the program.
static bool font_file_ok(const unsigned char *data, int32_t size)
{
    if (size < 12)
        return false;
    uint32_t version = be32(data);
    if (version != 0x00010000 && memcmp(data, "true", 4) != 0 && memcmp(data, "OTTO", 4) != 0)
        return false;
    uint32_t num_tables = be16(data + 4);
    if (12 + 16 * (uint64_t)num_tables > (uint64_t)size)
        return false;
    for (uint32_t i = 0; i < num_tables; i++) {
        const unsigned char *entry = data + 12 + 16 * i;
        if ((uint64_t)be32(entry + 8) + be32(entry + 12) > (uint64_t)size)
            return false;
    }

    // Smallest sizes that cover the fields read from each table.
    struct need {
        const char *tag;
        uint32_t min_length;
    };
    static constexpr need needs[] = {{"head", 54}, {"hhea", 36}, {"hmtx", 4}, {"cmap", 4}};
    uint32_t off, len;
    for (const need &n : needs)
        if (!find_table(data, num_tables, n.tag, &off, &len) || len < n.min_length)
            return false;
    if (find_table(data, num_tables, "maxp", &off, &len) && len < 6)
        return false;

    // Every cmap encoding record, and the subtable header each points at.
    uint32_t cmap, cmap_len;
    find_table(data, num_tables, "cmap", &cmap, &cmap_len);
    uint32_t records = be16(data + cmap + 2);
    if (4 + 8 * (uint64_t)records > cmap_len)
        return false;
    for (uint32_t i = 0; i < records; i++) {
        uint32_t sub = be32(data + cmap + 4 + 8 * i + 4);
        if ((uint64_t)sub + 4 > cmap_len)
            return false;
    }
    return true;
}

font_cell font_cell_size(int x0, int y0, int x1, int y1, float scale)
{
    // Each step rounds to single precision; D is added on both sides of the
    // height on purpose, which can change the truncated result by one.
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

font_atlas *font_init()
{
    font_atlas *atlas = (font_atlas *)ecalloc(1, sizeof(font_atlas));
    atlas->priv = ecalloc(1, sizeof(font_priv));
    return atlas;
}

int32_t font_load(font_atlas *atlas, const char *path, int32_t size)
{
    if (atlas == nullptr || path == nullptr)
        return -1;
    font_priv *p = (font_priv *)atlas->priv;

    dump_file(path, &atlas->file, &atlas->file_size);
    const unsigned char *data = (const unsigned char *)atlas->file;
    if (!font_file_ok(data, atlas->file_size) || stbtt_InitFont(&p->stb, data, 0) == 0)
        return -1;

    float scale = stbtt_ScaleForPixelHeight(&p->stb, (float)size);
    int x0, y0, x1, y1;
    stbtt_GetFontBoundingBox(&p->stb, &x0, &y0, &x1, &y1);
    font_cell cell = font_cell_size(x0, y0, x1, y1, scale);
    // The atlas byte count must fit in 32 bits.
    if (cell.max_w <= 0 || cell.max_h <= 0 ||
        (uint64_t)cell.max_w * (uint64_t)cell.max_h * CACHE_SLOTS > UINT32_MAX)
        return -1;

    atlas->glyph_max_w = (uint32_t)cell.max_w;
    atlas->glyph_max_h = (uint32_t)cell.max_h;
    uint32_t cell_bytes = atlas->glyph_max_w * atlas->glyph_max_h;
    atlas->atlas = (unsigned char *)ecalloc(cell_bytes * CACHE_SLOTS, 1);
    p->baseline = cell.max_h - cell.descent;
    p->scale = scale;
    p->bitmap = (unsigned char *)emalloc(cell_bytes);
    atlas->width = atlas->glyph_max_w * CACHE_SLOTS / 4;
    atlas->height = atlas->glyph_max_h * 4;
    atlas->size = size;

    cache_init();
    for (uint32_t code = 32; code <= 126; code++)
        if (font_get_glyph_texture(atlas, code, nullptr) == nullptr)
            return -1;
    return 0;
}

const font_glyph *font_get_glyph_texture(font_atlas *atlas, uint32_t code, int32_t *updated)
{
    int32_t local_updated;
    if (updated == nullptr)
        updated = &local_updated;
    *updated = 0;
    if (atlas == nullptr || atlas->atlas == nullptr)
        return nullptr; // not loaded: there are no cells to draw into

    const font_glyph *hit = cache_search(code);
    if (hit != nullptr) {
        *updated = 0;
        return hit;
    }
    *updated = 1;

    font_priv *p = (font_priv *)atlas->priv;
    int max_w = (int)atlas->glyph_max_w;
    int max_h = (int)atlas->glyph_max_h;
    int index = stbtt_FindGlyphIndex(&p->stb, (int)code);
    int ix0, iy0, ix1, iy1;
    stbtt_GetGlyphBitmapBoxSubpixel(&p->stb, index, p->scale, p->scale, 0, 0, &ix0, &iy0, &ix1,
                                    &iy1);
    int advance, lsb;
    stbtt_GetGlyphHMetrics(&p->stb, index, &advance, &lsb);
    int32_t pixel_advance = (int32_t)((float)advance * p->scale);
    int32_t pixel_x = (int32_t)((float)lsb * p->scale);
    int32_t pixel_y = max_h + iy0;
    stbtt_MakeGlyphBitmapSubpixel(&p->stb, p->bitmap, max_w, max_h, max_w, p->scale, p->scale, 0,
                                  0, index);

    // Rounding the box outward can make it larger than the cell; the
    // rasteriser drew only the cell-sized part, so copy and record that.
    int32_t gw = ix1 - ix0;
    int32_t gh = iy1 - iy0;
    gw = gw < 0 ? 0 : gw > max_w ? max_w : gw;
    gh = gh < 0 ? 0 : gh > max_h ? max_h : gh;

    uint32_t slot = cache_get();
    uint32_t u = (atlas->glyph_max_w * slot) % atlas->width;
    uint32_t v = atlas->glyph_max_h * ((atlas->glyph_max_w * slot) / atlas->width);
    for (int32_t r = 0; r < gh; r++)
        memcpy(atlas->atlas + (size_t)(v + r) * atlas->width + u, p->bitmap + r * max_w,
               (size_t)gw);

    font_glyph g = {code,
                    u,
                    v,
                    (uint32_t)gw,
                    (uint32_t)gh,
                    (uint32_t)pixel_advance,
                    (uint32_t)pixel_x,
                    (uint32_t)pixel_y};
    return cache_insert(&g, slot);
}

void font_dump(const font_atlas *atlas, const char *path)
{
    stbi_write_png(path, (int)atlas->width, (int)atlas->height, 1, atlas->atlas, (int)atlas->width);
}

int32_t font_free(font_atlas *atlas)
{
    if (atlas == nullptr)
        return 0;
    font_priv *p = (font_priv *)atlas->priv;
    efree(atlas->atlas);
    efree(atlas->file);
    if (p != nullptr)
        efree(p->bitmap);
    efree(p);
    efree(atlas);
    cache_destroy();
    return 0;
}
