// Shared by the font tests: the run-time font's bytes, the expected look of a
// glyph worked out with stb_truetype itself (from libstb, not the copy
// compiled into the font module), and checks of atlas records against it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <stb_truetype.h>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cache.h"
#include "font.h"
#include "font_craft.h"
#include "support.h"

inline const std::string font_path = run_dir + "/" + font_file;

// The font atlas keeps state for the whole process besides an atlas: the
// glyph cache, whose marks and their count outlive font_free (one cache serves
// the one atlas), so the first load in a process places its glyphs unlike a
// later one; and the work budgets. Registered by a test file (fresh_font_state
// below), this puts both back as a process starts with them before each test,
// so that every test sees a first load whether it runs alone (as CTest runs
// it), in one process with the others, or shuffled among them.
class fresh_font_state_listener : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override
    {
        cache_destroy(); // what a test that failed before its font_free left
        cache_state = glyph_cache{};
        font_set_work_budget(FONT_GLYPH_WORK, FONT_PRELOAD_WORK);
    }
};

inline bool fresh_font_state()
{
    testing::UnitTest::GetInstance()->listeners().Append(new fresh_font_state_listener);
    return true;
}

inline bytes read_bytes(const std::string &path)
{
    std::string s = read_text(path);
    return bytes(s.begin(), s.end());
}

inline void write_bytes(const std::string &path, const bytes &data)
{
    write_text(path, std::string(data.begin(), data.end()));
}

// What a glyph should look like in the atlas, worked out with stb_truetype.
struct expected_glyph {
    int index;
    int box_w, box_h; // unclipped pixel box
    uint32_t w, h;    // box clipped to the cell
    int32_t a, x, y;
    bytes pixels; // cell-sized raster, rows cell_w apart
};

// The test's own parse of a font file at a pixel height.
struct reference_font {
    bytes data;
    stbtt_fontinfo info;
    float scale;
    font_cell cell;

    reference_font(bytes file, int size) : data(std::move(file))
    {
        if (stbtt_InitFont(&info, data.data(), 0) == 0)
            throw std::runtime_error("stb_truetype refuses the test font");
        scale = stbtt_ScaleForPixelHeight(&info, (float)size);
        int x0, y0, x1, y1;
        stbtt_GetFontBoundingBox(&info, &x0, &y0, &x1, &y1);
        cell = font_cell_size(x0, y0, x1, y1, scale);
    }

    expected_glyph glyph(uint32_t code) const
    {
        expected_glyph e;
        e.index = stbtt_FindGlyphIndex(&info, (int)code);
        int ix0, iy0, ix1, iy1;
        stbtt_GetGlyphBitmapBoxSubpixel(&info, e.index, scale, scale, 0, 0, &ix0, &iy0, &ix1, &iy1);
        int advance, lsb;
        stbtt_GetGlyphHMetrics(&info, e.index, &advance, &lsb);
        e.box_w = ix1 - ix0;
        e.box_h = iy1 - iy0;
        e.w = (uint32_t)std::clamp(e.box_w, 0, cell.max_w);
        e.h = (uint32_t)std::clamp(e.box_h, 0, cell.max_h);
        e.a = (int32_t)((float)advance * scale);
        e.x = (int32_t)((float)lsb * scale);
        e.y = cell.max_h + iy0;
        e.pixels.assign((size_t)cell.max_w * cell.max_h, 0);
        stbtt_MakeGlyphBitmapSubpixel(&info, e.pixels.data(), cell.max_w, cell.max_h, cell.max_w,
                                      scale, scale, 0, 0, e.index);
        return e;
    }
};

inline uint32_t slot_u(const font_atlas *a, uint32_t slot)
{
    return slot % 128 * a->glyph_max_w;
}

inline uint32_t slot_v(const font_atlas *a, uint32_t slot)
{
    return slot / 128 * a->glyph_max_h;
}

inline unsigned char pixel(const font_atlas *a, uint32_t x, uint32_t y)
{
    return a->atlas[(size_t)y * a->width + x];
}

// The record's figures and the pixels of its rectangle against stb_truetype's.
inline void expect_glyph(const font_atlas *a, const font_glyph *g, uint32_t code, uint32_t slot,
                         const expected_glyph &e)
{
    ASSERT_NE(g, nullptr) << "code " << code;
    EXPECT_EQ(g->codepoint, code);
    EXPECT_EQ(g->u, slot_u(a, slot)) << "code " << code;
    EXPECT_EQ(g->v, slot_v(a, slot)) << "code " << code;
    EXPECT_EQ(g->w, e.w) << "code " << code;
    EXPECT_EQ(g->h, e.h) << "code " << code;
    EXPECT_EQ(g->a, (uint32_t)e.a) << "code " << code;
    EXPECT_EQ((int32_t)g->x, e.x) << "code " << code;
    EXPECT_EQ((int32_t)g->y, e.y) << "code " << code;
    ASSERT_LE(g->u + e.w, a->width) << "code " << code;
    ASSERT_LE(g->v + e.h, a->height) << "code " << code;
    int wrong = 0;
    for (uint32_t r = 0; r < std::min(g->h, e.h); r++)
        for (uint32_t c = 0; c < std::min(g->w, e.w); c++)
            if (pixel(a, g->u + c, g->v + r) != e.pixels[r * a->glyph_max_w + c])
                wrong++;
    EXPECT_EQ(wrong, 0) << "atlas pixels of code " << code << " differ from stb_truetype's";
}

// Each code (all already in the cache) is in its slot with stb_truetype's
// figures and pixels, and no pixel outside their rectangles is set. The
// look-ups only hit; they mark slots but move nothing.
inline void expect_atlas_holds(font_atlas *a, const reference_font &ref,
                               const std::vector<std::pair<uint32_t, uint32_t>> &code_slots)
{
    std::vector<bool> covered((size_t)a->width * a->height);
    for (auto [code, slot] : code_slots) {
        int32_t updated = -1;
        const font_glyph *g = font_get_glyph_texture(a, code, &updated);
        EXPECT_EQ(updated, 0) << "code " << code << " was not in the cache";
        expect_glyph(a, g, code, slot, ref.glyph(code));
        if (g == nullptr)
            return;
        for (uint32_t r = 0; r < g->h; r++)
            for (uint32_t c = 0; c < g->w; c++)
                covered[(size_t)(g->v + r) * a->width + g->u + c] = true;
    }
    size_t stray = 0;
    for (size_t i = 0; i < covered.size(); i++)
        if (!covered[i] && a->atlas[i] != 0)
            stray++;
    EXPECT_EQ(stray, 0u) << "pixels set outside the glyph rectangles";
}

// After a first load: slots 0..94 hold 32..126 in order.
inline std::vector<std::pair<uint32_t, uint32_t>> preloaded()
{
    std::vector<std::pair<uint32_t, uint32_t>> v;
    for (uint32_t code = FONT_ASCII_FIRST; code <= FONT_ASCII_LAST; code++)
        v.push_back({code, code - 32});
    return v;
}

struct temp_dir {
    std::string path = make_temp_dir();
    ~temp_dir() { remove_tree(path); }
};
