// Tests of the font atlas: cell sizing, the ASCII preload, glyph fetches and
// slot reuse, the PNG dump and the refusal of unusable font files.
//
// The expected figures and pixels come from stb_truetype itself, run here on
// the test's own copy of the font. The glyph cache is process-wide, so each
// test relies on running in a process of its own (as CTest runs them).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <iterator>
#include <stb_image.h>
#include <stb_truetype.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "cache.h"
#include "font.h"
#include "font_craft.h"
#include "support.h"

namespace {

const std::string font_path = run_dir + "/monospace.ttf";

bytes read_bytes(const std::string &path)
{
    std::string s = read_text(path);
    return bytes(s.begin(), s.end());
}

void write_bytes(const std::string &path, const bytes &data)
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

uint32_t slot_u(const font_atlas *a, uint32_t slot)
{
    return slot % 128 * a->glyph_max_w;
}

uint32_t slot_v(const font_atlas *a, uint32_t slot)
{
    return slot / 128 * a->glyph_max_h;
}

unsigned char pixel(const font_atlas *a, uint32_t x, uint32_t y)
{
    return a->atlas[(size_t)y * a->width + x];
}

// The record's figures and the pixels of its rectangle against stb_truetype's.
void expect_glyph(const font_atlas *a, const font_glyph *g, uint32_t code, uint32_t slot,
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

// Non-zero pixels of the expected rectangle.
int ink(const expected_glyph &e, uint32_t cell_w)
{
    int n = 0;
    for (uint32_t r = 0; r < e.h; r++)
        for (uint32_t c = 0; c < e.w; c++)
            n += e.pixels[r * cell_w + c] != 0;
    return n;
}

// Each code (all already in the cache) is in its slot with stb_truetype's
// figures and pixels, and no pixel outside their rectangles is set. The
// look-ups only hit; they mark slots but move nothing.
void expect_atlas_holds(font_atlas *a, const reference_font &ref,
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
std::vector<std::pair<uint32_t, uint32_t>> preloaded()
{
    std::vector<std::pair<uint32_t, uint32_t>> v;
    for (uint32_t code = 32; code <= 126; code++)
        v.push_back({code, code - 32});
    return v;
}

// A copy of the real font whose ascent-to-descent span is 2000 units and whose
// bounding box is (-50, -595, 650, 605).
bytes small_box_font()
{
    bytes d = read_bytes(font_path);
    table_entry head = find_table(d, "head");
    put16(d, head.offset + 36, -50);
    put16(d, head.offset + 38, -595);
    put16(d, head.offset + 40, 650);
    put16(d, head.offset + 42, 605);
    table_entry hhea = find_table(d, "hhea");
    put16(d, hhea.offset + 4, 1400);
    put16(d, hhea.offset + 6, -600);
    return d;
}

struct temp_dir {
    std::string path = make_temp_dir();
    ~temp_dir() { remove_tree(path); }
};

// ---------------------------------------------------------------- cell size

TEST(FontCellSize, SinglePrecisionWorkedCase)
{
    font_cell c = font_cell_size(-50, -595, 650, 605, 20.0f / 2000);
    EXPECT_EQ(c.descent, 5);
    EXPECT_EQ(c.max_w, 7);  // 6 if the width were worked out in double precision
    EXPECT_EQ(c.max_h, 11); // 12 if the descent were left out of both sides
}

// The loader sizes the atlas with the very function above: a font patched to
// the worked case loads with 7 x 11 cells. Many of its glyphs are larger than
// such cells ('@' among them): they are cut to the cell, and nothing
// lands outside the glyph rectangles.
TEST(FontCellSize, LoaderUsesItAndClipsToTheCell)
{
    temp_dir dir;
    bytes patched = small_box_font();
    write_bytes(dir.path + "/small.ttf", patched);
    reference_font ref(patched, 20);
    ASSERT_FLOAT_EQ(ref.scale, 0.01f);

    font_atlas *a = font_init();
    ASSERT_EQ(font_load(a, (dir.path + "/small.ttf").c_str(), 20), 0);
    EXPECT_EQ(a->glyph_max_w, 7u);
    EXPECT_EQ(a->glyph_max_h, 11u);
    EXPECT_EQ(a->width, 896u);
    EXPECT_EQ(a->height, 44u);
    expected_glyph at = ref.glyph('@');
    EXPECT_GT(at.box_w, 7) << "the case should need clipping";
    expect_atlas_holds(a, ref, preloaded());
    font_free(a);
}

// New glyphs fill the slots after the preload in order, and slot 128 starts the
// second row of cells: with 7 x 11 cells slot 130 lies at (14, 11).
TEST(FontCellSize, CellsWrapToTheNextRow)
{
    temp_dir dir;
    bytes patched = small_box_font();
    write_bytes(dir.path + "/small.ttf", patched);
    reference_font ref(patched, 20);
    font_atlas *a = font_init();
    ASSERT_EQ(font_load(a, (dir.path + "/small.ttf").c_str(), 20), 0);

    std::vector<std::pair<uint32_t, uint32_t>> placed = preloaded();
    const font_glyph *g = nullptr;
    for (uint32_t slot = 95; slot <= 130; slot++) {
        uint32_t code = 0xC0 + (slot - 95);
        int32_t updated = -1;
        g = font_get_glyph_texture(a, code, &updated);
        EXPECT_EQ(updated, 1);
        expect_glyph(a, g, code, slot, ref.glyph(code));
        placed.push_back({code, slot});
    }
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->u, 14u);
    EXPECT_EQ(g->v, 11u);
    expect_atlas_holds(a, ref, placed);
    font_free(a);
}

TEST(FontCellSize, RealFontAgreesWithStbTruetype)
{
    reference_font ref(read_bytes(font_path), 20);
    font_atlas *a = font_init();
    ASSERT_EQ(font_load(a, font_path.c_str(), 20), 0);
    EXPECT_EQ(a->glyph_max_w, (uint32_t)ref.cell.max_w);
    EXPECT_EQ(a->glyph_max_h, (uint32_t)ref.cell.max_h);
    EXPECT_EQ(a->width, 128u * ref.cell.max_w);
    EXPECT_EQ(a->height, 4u * ref.cell.max_h);
    EXPECT_EQ(a->size, 20);
    ASSERT_EQ(a->file_size, (int32_t)ref.data.size());
    EXPECT_EQ(memcmp(a->file, ref.data.data(), ref.data.size()), 0);
    font_free(a);
}

// Sizes whose cells are empty or whose atlas would pass 2^32 bytes.
TEST(FontCellSize, RefusesEmptyAndHugeCells)
{
    for (int size : {0, -20, 4000, 100000}) {
        SCOPED_TRACE("size " + std::to_string(size));
        font_atlas *a = font_init();
        EXPECT_EQ(font_load(a, font_path.c_str(), size), -1);
        EXPECT_EQ(a->atlas, nullptr);
        font_free(a);
    }
}

// ---------------------------------------------------------------- preload

TEST(FontLoad, PreloadsPrintableAsciiInCodeOrder)
{
    reference_font ref(read_bytes(font_path), 20);
    font_atlas *a = font_init();
    ASSERT_EQ(font_load(a, font_path.c_str(), 20), 0);

    int32_t updated = -1;
    const font_glyph *space = font_get_glyph_texture(a, ' ', &updated);
    ASSERT_NE(space, nullptr);
    EXPECT_EQ(updated, 0);
    EXPECT_EQ(space->u, 0u);
    EXPECT_EQ(space->v, 0u);
    EXPECT_EQ(space->w, 0u);
    EXPECT_EQ(space->h, 0u);
    EXPECT_EQ(space->y, a->glyph_max_h);
    EXPECT_GT(space->a, 0u);
    const font_glyph *bang = font_get_glyph_texture(a, '!', nullptr);
    ASSERT_NE(bang, nullptr);
    EXPECT_EQ(bang->u, a->glyph_max_w);
    EXPECT_EQ(bang->v, 0u);
    const font_glyph *tilde = font_get_glyph_texture(a, '~', nullptr);
    ASSERT_NE(tilde, nullptr);
    EXPECT_EQ(tilde->u, 94 * a->glyph_max_w);
    EXPECT_EQ(tilde->v, 0u);

    for (uint32_t code : {'A', 'g', '@', '~'})
        EXPECT_GT(ink(ref.glyph(code), a->glyph_max_w), 0) << "code " << code;
    expect_atlas_holds(a, ref, preloaded());
    font_free(a);
}

TEST(FontLoad, NullArguments)
{
    EXPECT_EQ(font_load(nullptr, font_path.c_str(), 20), -1);
    font_atlas *a = font_init();
    EXPECT_EQ(a->width, 0u);
    EXPECT_EQ(a->atlas, nullptr);
    EXPECT_EQ(a->file, nullptr);
    EXPECT_NE(a->priv, nullptr);
    EXPECT_EQ(font_load(a, nullptr, 20), -1);
    EXPECT_EQ(a->file, nullptr);
    EXPECT_EQ(font_free(a), 0);
    EXPECT_EQ(font_free(nullptr), 0);
}

TEST(FontFetch, UnloadedAtlasGivesNoGlyph)
{
    font_atlas *a = font_init();
    int32_t updated = -1;
    EXPECT_EQ(font_get_glyph_texture(a, 'A', &updated), nullptr);
    EXPECT_EQ(updated, 0);
    EXPECT_EQ(font_get_glyph_texture(nullptr, 'A', nullptr), nullptr);
    font_free(a);
}

// Reachable from a global, so the leak check of the ending child finds no leak.
font_atlas *dying_atlas;

TEST(FontLoadDeathTest, MissingFileEndsTheProcess)
{
    temp_dir dir;
    std::string path = dir.path + "/missing.ttf";
    EXPECT_EXIT(
        {
            dying_atlas = font_init();
            font_load(dying_atlas, path.c_str(), 20);
        },
        testing::ExitedWithCode(1), "Cannot open file " + path + ": No such file or directory");
}

// ---------------------------------------------------------------- PNG dump

void expect_png_is_atlas(const font_atlas *a, const std::string &path)
{
    int w = 0, h = 0, channels = 0;
    unsigned char *png = stbi_load(path.c_str(), &w, &h, &channels, 0);
    ASSERT_NE(png, nullptr) << stbi_failure_reason();
    EXPECT_EQ(channels, 1);
    EXPECT_EQ((uint32_t)w, a->width);
    EXPECT_EQ((uint32_t)h, a->height);
    if (channels == 1 && (uint32_t)w == a->width && (uint32_t)h == a->height) {
        EXPECT_EQ(memcmp(png, a->atlas, (size_t)w * h), 0) << "PNG pixels differ from the atlas";
    }
    stbi_image_free(png);
}

TEST(FontDump, PngIsTheAtlasAndIsReplaced)
{
    temp_dir dir;
    std::string png = dir.path + "/atlas.png";
    font_atlas *a = font_init();
    ASSERT_EQ(font_load(a, font_path.c_str(), 20), 0);
    font_dump(a, png.c_str());
    expect_png_is_atlas(a, png);

    ASSERT_NE(font_get_glyph_texture(a, 0xE9, nullptr), nullptr);
    font_dump(a, png.c_str());
    expect_png_is_atlas(a, png);
    font_free(a);
}

// ---------------------------------------------------------------- fetches

TEST(FontFetch, NewGlyphTakesNextCellAndTouchesNothingElse)
{
    reference_font ref(read_bytes(font_path), 20);
    font_atlas *a = font_init();
    ASSERT_EQ(font_load(a, font_path.c_str(), 20), 0);
    bytes before(a->atlas, a->atlas + (size_t)a->width * a->height);

    int32_t updated = -1;
    const font_glyph *g = font_get_glyph_texture(a, 0xE9, &updated);
    EXPECT_EQ(updated, 1);
    expected_glyph e = ref.glyph(0xE9);
    ASSERT_GT(ink(e, a->glyph_max_w), 0);
    expect_glyph(a, g, 0xE9, 95, e);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->u, 95 * a->glyph_max_w);
    ASSERT_EQ(g->v, 0u);

    size_t changed_outside = 0;
    for (uint32_t y = 0; y < a->height; y++)
        for (uint32_t x = 0; x < a->width; x++) {
            bool in_rect = x >= g->u && x < g->u + g->w && y >= g->v && y < g->v + g->h;
            if (!in_rect && pixel(a, x, y) != before[(size_t)y * a->width + x])
                changed_outside++;
        }
    EXPECT_EQ(changed_outside, 0u);

    updated = -1;
    EXPECT_EQ(font_get_glyph_texture(a, 0xE9, &updated), g);
    EXPECT_EQ(updated, 0);
    EXPECT_EQ(font_get_glyph_texture(a, 0xE9, nullptr), g);
    EXPECT_EQ(g->codepoint, 0xE9u);
    font_free(a);
}

TEST(FontFetch, MissingGlyphDrawnFromGlyphZeroUnderAskedCode)
{
    reference_font ref(read_bytes(font_path), 20);
    const uint32_t lacking[] = {0x10FFFD, 0xE000};
    for (uint32_t code : lacking)
        ASSERT_EQ(stbtt_FindGlyphIndex(&ref.info, (int)code), 0);
    expected_glyph e = ref.glyph(0x10FFFD);
    ASSERT_GT(ink(e, (uint32_t)ref.cell.max_w), 0) << "glyph 0 should have a shape";

    font_atlas *a = font_init();
    ASSERT_EQ(font_load(a, font_path.c_str(), 20), 0);
    // A miss with no flag to set.
    const font_glyph *g = font_get_glyph_texture(a, 0x10FFFD, nullptr);
    expect_glyph(a, g, 0x10FFFD, 95, e);
    ASSERT_NE(g, nullptr);
    // Another lacking codepoint is a glyph of its own, not a hit on the first.
    int32_t updated = -1;
    const font_glyph *g2 = font_get_glyph_texture(a, 0xE000, &updated);
    EXPECT_EQ(updated, 1);
    expect_glyph(a, g2, 0xE000, 96, e);

    updated = -1;
    EXPECT_EQ(font_get_glyph_texture(a, 0x10FFFD, &updated), g);
    EXPECT_EQ(updated, 0);
    EXPECT_EQ(g->codepoint, 0x10FFFDu);
    font_free(a);
}

// Marks, counted from the start of the process: the preload makes 95 (slots
// 0..94). U+00E9 is the 96th (slot 95). 159 hits on the space bring the count
// to 255, and one more hit on the space is the 256th mark: it clears every mark
// and sets slot 0 again. Hits on '!' to 'S' then mark slots 1..51, so the lowest
// clear slot is 52, the 'T', whose bar runs across the top of the cell.
TEST(FontFetch, ReusedSlotKeepsOldPixelsAndOldCodeMissesAgain)
{
    reference_font ref(read_bytes(font_path), 20);
    font_atlas *a = font_init();
    ASSERT_EQ(font_load(a, font_path.c_str(), 20), 0);
    const uint32_t w = a->glyph_max_w;
    const uint32_t h = a->glyph_max_h;

    const font_glyph *e_acute = font_get_glyph_texture(a, 0xE9, nullptr);
    ASSERT_NE(e_acute, nullptr);
    ASSERT_EQ(e_acute->u, 95 * w);
    for (int i = 0; i < 159; i++)
        ASSERT_NE(font_get_glyph_texture(a, ' ', nullptr), nullptr);
    // Still short of the clear: slots 0..95 are all marked.
    ASSERT_TRUE(cache_is_marked(52));
    ASSERT_TRUE(cache_is_marked(95));

    int32_t updated = -1;
    ASSERT_NE(font_get_glyph_texture(a, ' ', &updated), nullptr); // the 256th mark
    EXPECT_EQ(updated, 0);
    EXPECT_FALSE(cache_is_marked(52));
    for (uint32_t code = '!'; code <= 'S'; code++) {
        updated = -1;
        ASSERT_NE(font_get_glyph_texture(a, code, &updated), nullptr);
        ASSERT_EQ(updated, 0);
    }

    bytes old_cell(w * h);
    for (uint32_t r = 0; r < h; r++)
        for (uint32_t c = 0; c < w; c++)
            old_cell[r * w + c] = pixel(a, slot_u(a, 52) + c, slot_v(a, 52) + r);

    // The middle dot, narrow and short, takes the 'T' cell.
    expected_glyph dot = ref.glyph(0xB7);
    updated = -1;
    const font_glyph *g = font_get_glyph_texture(a, 0xB7, &updated);
    EXPECT_EQ(updated, 1);
    expect_glyph(a, g, 0xB7, 52, dot);
    ASSERT_NE(g, nullptr);
    int kept_ink = 0, kept_ink_beside = 0, wrong = 0;
    for (uint32_t r = 0; r < h; r++)
        for (uint32_t c = 0; c < w; c++) {
            if (c < g->w && r < g->h)
                continue;
            kept_ink += old_cell[r * w + c] != 0;
            kept_ink_beside += r < g->h && old_cell[r * w + c] != 0;
            wrong += pixel(a, g->u + c, g->v + r) != old_cell[r * w + c];
        }
    EXPECT_GT(kept_ink_beside, 0) << "the 'T' bar should reach right of the dot's rectangle";
    EXPECT_GT(kept_ink, kept_ink_beside) << "the 'T' stem should reach below the dot";
    EXPECT_EQ(wrong, 0) << "pixels outside the new rectangle changed";

    // 'T' misses and goes to the lowest clear slot, 53 (0..52 are marked).
    updated = -1;
    const font_glyph *tee = font_get_glyph_texture(a, 'T', &updated);
    EXPECT_EQ(updated, 1);
    expect_glyph(a, tee, 'T', 53, ref.glyph('T'));
    // That took the 'U' cell: 'U' misses next and goes to slot 54.
    updated = -1;
    const font_glyph *you = font_get_glyph_texture(a, 'U', &updated);
    EXPECT_EQ(updated, 1);
    expect_glyph(a, you, 'U', 54, ref.glyph('U'));
    // The dot stays where it went and is found again.
    updated = -1;
    const font_glyph *dot_again = font_get_glyph_texture(a, 0xB7, &updated);
    EXPECT_EQ(updated, 0);
    EXPECT_EQ(dot_again, g);
    EXPECT_EQ(g->codepoint, 0xB7u);
    EXPECT_EQ(g->u, slot_u(a, 52));
    // Slots above are untouched: U+00E9 is still a hit in slot 95.
    updated = -1;
    EXPECT_EQ(font_get_glyph_texture(a, 0xE9, &updated), e_acute);
    EXPECT_EQ(updated, 0);
    EXPECT_EQ(e_acute->codepoint, 0xE9u);
    font_free(a);
}

// ---------------------------------------------------------------- clipping

// Every record handed out stays inside its own cell, over far more than 256
// marks so that slots are reused along the way. Counts the glyphs whose box is
// larger than the cell.
void expect_records_in_cell(int size, int *clipped)
{
    reference_font ref(read_bytes(font_path), size);
    font_atlas *a = font_init();
    ASSERT_EQ(font_load(a, font_path.c_str(), size), 0);
    std::vector<uint32_t> codes;
    for (uint32_t c = 32; c <= 126; c++)
        codes.push_back(c);
    for (uint32_t c = 0xA0; c <= 0x24F; c++)
        codes.push_back(c);
    for (uint32_t c = 0x2500; c <= 0x257F; c++)
        codes.push_back(c);
    for (uint32_t c = 0x239B; c <= 0x23B3; c++) // bracket pieces, the tallest boxes
        codes.push_back(c);
    *clipped = 0;
    for (uint32_t code : codes) {
        const font_glyph *g = font_get_glyph_texture(a, code, nullptr);
        ASSERT_NE(g, nullptr) << "code " << code;
        EXPECT_EQ(g->codepoint, code);
        EXPECT_LE(g->w, a->glyph_max_w) << "code " << code;
        EXPECT_LE(g->h, a->glyph_max_h) << "code " << code;
        EXPECT_EQ(g->u % a->glyph_max_w, 0u);
        EXPECT_EQ(g->v % a->glyph_max_h, 0u);
        EXPECT_LT(g->u, a->width);
        EXPECT_LT(g->v, a->height);
        expected_glyph e = ref.glyph(code);
        EXPECT_EQ(g->w, e.w) << "code " << code;
        EXPECT_EQ(g->h, e.h) << "code " << code;
        *clipped += e.box_w > ref.cell.max_w || e.box_h > ref.cell.max_h;
    }
    font_free(a);
}

TEST(FontClip, RecordsStayInCellAt20)
{
    int clipped;
    expect_records_in_cell(20, &clipped);
}

TEST(FontClip, RecordsStayInCellAt9)
{
    int clipped = 0;
    expect_records_in_cell(9, &clipped);
    EXPECT_GT(clipped, 0) << "no glyph of the sweep needed clipping";
}

// At 9 pixels the upper left curly bracket piece is 11 pixels tall, one more
// than the cell: its record and copy are cut to the cell's height and the
// cell below is left alone.
TEST(FontClip, TallGlyphIsCutToTheCell)
{
    reference_font ref(read_bytes(font_path), 9);
    expected_glyph e = ref.glyph(0x23A7);
    ASSERT_GT(e.box_h, ref.cell.max_h) << "the case should need clipping";

    font_atlas *a = font_init();
    ASSERT_EQ(font_load(a, font_path.c_str(), 9), 0);
    bytes before(a->atlas, a->atlas + (size_t)a->width * a->height);
    const font_glyph *g = font_get_glyph_texture(a, 0x23A7, nullptr);
    expect_glyph(a, g, 0x23A7, 95, e);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->h, a->glyph_max_h);
    size_t changed_outside = 0;
    for (uint32_t y = 0; y < a->height; y++)
        for (uint32_t x = 0; x < a->width; x++) {
            bool in_rect = x >= g->u && x < g->u + g->w && y >= g->v && y < g->v + g->h;
            if (!in_rect && pixel(a, x, y) != before[(size_t)y * a->width + x])
                changed_outside++;
        }
    EXPECT_EQ(changed_outside, 0u);
    font_free(a);
}

// ---------------------------------------------------------------- bad files

struct bad_font {
    const char *name;
    bytes (*make)(const bytes &real);
};

bytes truncated(const bytes &real, size_t n)
{
    return bytes(real.begin(), real.begin() + (long)n);
}

const bad_font bad_fonts[] = {
    {"Empty", [](const bytes &) { return bytes(); }},
    {"Text",
     [](const bytes &) {
         std::string s = "This is a text file, not a font.\nSecond line.\n";
         return bytes(s.begin(), s.end());
     }},
    {"Cut5", [](const bytes &r) { return truncated(r, 5); }},
    {"Cut12", [](const bytes &r) { return truncated(r, 12); }},
    {"Cut100", [](const bytes &r) { return truncated(r, 100); }},
    {"Cut1000", [](const bytes &r) { return truncated(r, 1000); }},
    {"CutHalf", [](const bytes &r) { return truncated(r, r.size() / 2); }},
    // One byte short of the end of the last table (the file ends in padding).
    {"CutLastTable", [](const bytes &r) { return truncated(r, last_table_end(r) - 1); }},
    {"CmapOffsetPastEnd",
     [](const bytes &r) {
         bytes d = r;
         put32(d, find_table(d, "cmap").entry + 8, (uint32_t)d.size());
         return d;
     }},
    {"CmapLengthPastEnd",
     [](const bytes &r) {
         bytes d = r;
         table_entry t = find_table(d, "cmap");
         put32(d, t.entry + 12, (uint32_t)d.size() - t.offset + 1);
         return d;
     }},
    {"HeadOffsetPastEnd",
     [](const bytes &r) {
         bytes d = r;
         put32(d, find_table(d, "head").entry + 8, (uint32_t)d.size() - 10);
         return d;
     }},
    // Offset plus length wraps around 32 bits to a small number.
    {"HeadOffsetWraps",
     [](const bytes &r) {
         bytes d = r;
         put32(d, find_table(d, "head").entry + 8, 0xFFFFFFF0u);
         return d;
     }},
    // Passes the directory check; stb_truetype then finds no cmap it reads.
    {"NoUsableCmap",
     [](const bytes &r) {
         bytes d = r;
         table_entry t = find_table(d, "cmap");
         for (uint32_t i = 0; i < get16(d, t.offset + 2); i++)
             put16(d, t.offset + 4 + 8 * i, 2);
         return d;
     }},
};

class FontBadFile : public testing::TestWithParam<size_t> {};

TEST_P(FontBadFile, RefusedAndFreed)
{
    const bad_font &bad = bad_fonts[GetParam()];
    temp_dir dir;
    std::string path = dir.path + "/monospace.ttf";
    bytes data = bad.make(read_bytes(font_path));
    write_bytes(path, data);

    font_atlas *a = font_init();
    EXPECT_EQ(font_load(a, path.c_str(), 20), -1);
    EXPECT_EQ(a->atlas, nullptr);
    EXPECT_EQ(a->file_size, (int32_t)data.size());
    EXPECT_EQ(font_free(a), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, FontBadFile, testing::Range<size_t>(0, std::size(bad_fonts)),
                         [](const testing::TestParamInfo<size_t> &info) {
                             return std::string(bad_fonts[info.param].name);
                         });

// The directory check stops at the tables' ends, not the file's: cut to the end
// of the last table, only padding is lost and the font loads.
TEST(FontLoad, CutAtLastTableEndStillLoads)
{
    bytes real = read_bytes(font_path);
    uint32_t end = last_table_end(real);
    ASSERT_LT(end, real.size()) << "the font should end in padding";
    temp_dir dir;
    std::string path = dir.path + "/monospace.ttf";
    write_bytes(path, truncated(real, end));
    font_atlas *a = font_init();
    EXPECT_EQ(font_load(a, path.c_str(), 20), 0);
    font_free(a);
}

// ---------------------------------------------------------------- crafted fonts
//
// Outlines that once aborted the process inside stb_truetype, outlines the
// checks must refuse because stb_truetype's work on them grows without bound,
// and the limits themselves, each on a copy of the real font.

struct real_font {
    bytes data = read_bytes(font_path);
    stbtt_fontinfo info;
    real_font() { stbtt_InitFont(&info, data.data(), 0); }
    uint32_t glyph(uint32_t code) const { return (uint32_t)stbtt_FindGlyphIndex(&info, (int)code); }
    // A header box of the glyph's own.
    void box(uint32_t code, int *x0, int *y0, int *x1, int *y1) const
    {
        stbtt_GetGlyphBox(&info, (int)glyph(code), x0, y0, x1, y1);
    }
};

// n copies of one glyph, under that glyph's header box.
bytes copies_of(const real_font &f, uint32_t code, size_t n)
{
    int x0, y0, x1, y1;
    f.box(code, &x0, &y0, &x1, &y1);
    return composite_outline(std::vector<uint32_t>(n, f.glyph(code)), x0, y0, x1, y1);
}

// '#' made of `levels` nested composites of `fan` copies each, over 'A': the
// new levels take the glyphs of '0', '1', ... and '#' is the top one.
bytes nested(const real_font &f, int levels, size_t fan)
{
    std::map<uint32_t, bytes> out;
    uint32_t below = f.glyph('A');
    for (int l = 0; l < levels; l++) {
        uint32_t index = l + 1 == levels ? f.glyph('#') : f.glyph('0' + l);
        out[index] = composite_outline(std::vector<uint32_t>(fan, below), 0, 0, 1000, 1500);
        below = index;
    }
    return with_outlines(f.data, out);
}

// A contour of n points on a circle of the given radius, alternately on and
// off the curve: about n + 2 vertices for stb_truetype.
bytes circle(int n, int radius)
{
    std::vector<outline_point> points;
    for (int i = 0; i < n; i++) {
        double t = 6.283185307179586 * i / n;
        points.push_back({(int)(radius * cos(t)), (int)(radius * sin(t)), i % 2 == 0});
    }
    return contour_outline(points, -radius, -radius, radius, radius);
}

// '#' made of two copies of an n-point contour that replaces '0'.
bytes many_vertices(const real_font &f, int n)
{
    return with_outlines(f.data, {{f.glyph('0'), circle(n, 50)},
                                  {f.glyph('#'), composite_outline({f.glyph('0'), f.glyph('0')},
                                                                   -50, -50, 50, 50)}});
}

// The glyphs of the first n of "#$%&()", which no composite of the font
// uses, made zigzags of 2,000 points: each flattens into at most 48,502
// segments.
bytes heavy_ascii(const real_font &f, uint32_t n)
{
    std::map<uint32_t, bytes> out;
    for (uint32_t i = 0; i < n; i++)
        out[f.glyph((uint32_t) "#$%&()"[i])] = zigzag(2000, 32000);
    return with_outlines(f.data, out);
}

// The first `count` glyphs from index 1000 that no composite uses, made
// 65,000-point contours of 520 bytes each (each within every per-glyph limit).
bytes many_dense_glyphs(const real_font &f, uint32_t count)
{
    std::vector<bytes> outlines = glyph_outlines(f.data);
    std::vector<bool> used(outlines.size());
    for (const bytes &o : outlines)
        for (uint32_t c : outline_components(o))
            used.at(c) = true;
    std::map<uint32_t, bytes> out;
    for (uint32_t g = 1000; g < outlines.size() && out.size() < count; g++)
        if (!used[g])
            out[g] = dense_points(65000);
    return with_outlines(f.data, out);
}

struct crafted_font {
    const char *name;
    bytes (*make)(const real_font &f);
    bool loads;
    // Codes drawn empty (stb_truetype found the outline inconsistent); every
    // other fetched code must equal stb_truetype's own rendering of it.
    std::vector<uint32_t> empty;
};

const crafted_font crafted_fonts[] = {
    // 'c' becomes 'o' under a header box cut off at the baseline: the outline
    // reaches far above the box the bitmap is sized from.
    {"CompositeBoxBelowOutline",
     [](const real_font &f) {
         int x0, y0, x1, y1;
         f.box('o', &x0, &y0, &x1, &y1);
         return with_outlines(f.data,
                              {{f.glyph('c'), composite_outline({f.glyph('o')}, x0, y0, x1, 0)}});
     },
     true,
     {'c'}},
    // Only the 2-byte yMax of the composite U+00E9 is lowered.
    {"AccentHeaderCut",
     [](const real_font &f) {
         int x0, y0, x1, y1;
         f.box(0xE9, &x0, &y0, &x1, &y1);
         std::vector<bytes> outlines = glyph_outlines(f.data);
         bytes e = outlines.at(f.glyph(0xE9));
         put16(e, 8, 0);
         return with_outlines(f.data, {{f.glyph(0xE9), e}});
     },
     true,
     {0xE9}},
    // A 4-point quadratic contour inside its own header box.
    {"HashFourPointContour",
     [](const real_font &f) {
         return with_outlines(
             f.data,
             {{f.glyph('#'),
               contour_outline(
                   {{0, 256, true}, {-1, -32521, false}, {80, 208, false}, {-2279, -12289, false}},
                   -2279, -32521, 80, 256)}});
     },
     true,
     {'#'}},
    // A line height of 2 units (box 1 unit either way): at 10 pixels a unit
    // every outline is thousands of pixels across, which is far more work to
    // flatten than the limits allow, so the font is refused.
    {"LineHeightTwoUnits",
     [](const real_font &f) {
         bytes d = f.data;
         table_entry hhea = find_table(d, "hhea"), head = find_table(d, "head");
         put16(d, hhea.offset + 4, 1);
         put16(d, hhea.offset + 6, -1);
         for (int i = 0; i < 4; i++)
             put16(d, head.offset + 36 + 2 * i, i < 2 ? -1 : 1);
         return d;
     },
     false,
     {}},
    // Composite bombs: stb_truetype's time grows with the square of the count.
    {"Components256",
     [](const real_font &f) {
         return with_outlines(f.data, {{f.glyph('#'), copies_of(f, 'A', 256)}});
     },
     true,
     {}},
    {"Components257",
     [](const real_font &f) {
         return with_outlines(f.data, {{f.glyph('#'), copies_of(f, 'A', 257)}});
     },
     false,
     {}},
    {"Components16000",
     [](const real_font &f) {
         return with_outlines(f.data, {{f.glyph('#'), copies_of(f, 'A', 16000)}});
     },
     false,
     {}},
    {"Components64000",
     [](const real_font &f) {
         return with_outlines(f.data, {{f.glyph('#'), copies_of(f, 'A', 64000)}});
     },
     false,
     {}},
    // 16 levels of 3 expand to 3^16 copies; 4 levels of 3 are 120 components.
    {"Nested16Of3", [](const real_font &f) { return nested(f, 16, 3); }, false, {}},
    {"Nested4Of3", [](const real_font &f) { return nested(f, 4, 3); }, true, {}},
    {"Nested8Of1", [](const real_font &f) { return nested(f, 8, 1); }, true, {}},
    {"Nested9Of1", [](const real_font &f) { return nested(f, 9, 1); }, false, {}},
    // Two copies of 8,192 vertices are 16,384; of 8,193, 16,386.
    {"Vertices16384", [](const real_font &f) { return many_vertices(f, 8190); }, true, {}},
    {"Vertices16386", [](const real_font &f) { return many_vertices(f, 8191); }, false, {}},
    // The work of drawing: one glyph of at most 48,502 segments loads, one of
    // 67,902 does not; five such glyphs in printable ASCII (the load draws
    // them all) stay within 262,144, six do not.
    {"GlyphWork48502", [](const real_font &f) { return heavy_ascii(f, 1); }, true, {}},
    {"GlyphWork67902",
     [](const real_font &f) {
         return with_outlines(f.data, {{f.glyph('#'), zigzag(2800, 32000)}});
     },
     false,
     {}},
    {"PreloadWorkFiveHeavy", [](const real_font &f) { return heavy_ascii(f, 5); }, true, {}},
    {"PreloadWorkSixHeavy", [](const real_font &f) { return heavy_ascii(f, 6); }, false, {}},
    // The walk reads at most 2 points or component records per byte of glyf
    // (plus one glyph's worth); 200 glyphs of 65,000 points in 520 bytes each
    // would be 13 million.
    {"DensePoints1Glyph", [](const real_font &f) { return many_dense_glyphs(f, 1); }, true, {}},
    {"DensePoints200Glyphs",
     [](const real_font &f) { return many_dense_glyphs(f, 200); },
     false,
     {}},
};

class FontCrafted : public testing::TestWithParam<size_t> {};

TEST_P(FontCrafted, LoadsAndDrawsOrIsRefused)
{
    const crafted_font &c = crafted_fonts[GetParam()];
    real_font real;
    bytes data = c.make(real);
    temp_dir dir;
    std::string path = dir.path + "/crafted.ttf";
    write_bytes(path, data);

    font_atlas *a = font_init();
    ASSERT_EQ(font_load(a, path.c_str(), 20), c.loads ? 0 : -1);
    if (!c.loads) {
        EXPECT_EQ(a->atlas, nullptr);
        font_free(a);
        return;
    }
    // The preload drew all of printable ASCII; fetch the changed codes again
    // and a few others through the same font.
    reference_font ref(data, 20);
    for (uint32_t code : {0x23u, 0x41u, 0x63u, 0x6Fu, 0xE9u}) { // # A c o é
        const font_glyph *g = font_get_glyph_texture(a, code, nullptr);
        ASSERT_NE(g, nullptr) << "code " << code;
        EXPECT_EQ(g->codepoint, code);
        EXPECT_LE(g->w, a->glyph_max_w);
        EXPECT_LE(g->h, a->glyph_max_h);
        bool empty = std::find(c.empty.begin(), c.empty.end(), code) != c.empty.end();
        if (empty) {
            EXPECT_EQ(g->w, 0u) << "code " << code << " should be drawn empty";
            EXPECT_EQ(g->h, 0u) << "code " << code << " should be drawn empty";
        } else {
            EXPECT_GT(g->w * g->h, 0u) << "code " << code << " was drawn empty";
            uint32_t slot = g->v / a->glyph_max_h * 128 + g->u / a->glyph_max_w;
            expect_glyph(a, g, code, slot, ref.glyph(code));
        }
    }
    font_free(a);
}

INSTANTIATE_TEST_SUITE_P(Files, FontCrafted, testing::Range<size_t>(0, std::size(crafted_fonts)),
                         [](const testing::TestParamInfo<size_t> &info) {
                             return std::string(crafted_fonts[info.param].name);
                         });
// ---------------------------------------------------------------- packaged fonts

struct packaged_font {
    const char *name;
    const char *package;
    const char *path;
    uint32_t drawn_empty; // a code stb_truetype rasterises inconsistently, or 0
};

const packaged_font packaged_fonts[] = {
    // U+20EC once ended the process inside stb_truetype's rasteriser.
    {"FreeSerifBold", "fonts-freefont-ttf", "/usr/share/fonts/truetype/freefont/FreeSerifBold.ttf",
     0x20EC},
    {"FreeSerifBoldItalic", "fonts-freefont-ttf",
     "/usr/share/fonts/truetype/freefont/FreeSerifBoldItalic.ttf", 0x20EC},
    // Once refused: a stray point outside a glyph's header box.
    {"LiberationSans", "fonts-liberation2",
     "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf", 0},
    {"FreeMono", "fonts-freefont-ttf", "/usr/share/fonts/truetype/freefont/FreeMono.ttf", 0},
    {"FreeSans", "fonts-freefont-ttf", "/usr/share/fonts/truetype/freefont/FreeSans.ttf", 0},
    {"FreeMonoOblique", "fonts-freefont-ttf",
     "/usr/share/fonts/truetype/freefont/FreeMonoOblique.ttf", 0},
    {"FontAwesome", "fonts-font-awesome",
     "/usr/share/fonts/truetype/font-awesome/fontawesome-webfont.ttf", 0},
};

class FontPackaged : public testing::TestWithParam<size_t> {};

// Loads, and the preloaded ASCII (glyph 0 where FontAwesome maps none) equals
// stb_truetype's own rendering, as does the first mapped codepoint from
// U+00A0 on; the inconsistent glyph is drawn empty.
TEST_P(FontPackaged, LoadsAndDraws)
{
    const packaged_font &f = packaged_fonts[GetParam()];
    if (access(f.path, R_OK) != 0)
        GTEST_SKIP() << f.path << " is missing: install " << f.package << " (scripts/setup.sh)";
    reference_font ref(read_bytes(f.path), 20);
    font_atlas *a = font_init();
    ASSERT_EQ(font_load(a, f.path, 20), 0);
    std::vector<std::pair<uint32_t, uint32_t>> expected = preloaded();
    uint32_t other = 0xA0;
    while (stbtt_FindGlyphIndex(&ref.info, (int)other) == 0)
        other++;
    ASSERT_NE(font_get_glyph_texture(a, other, nullptr), nullptr);
    expected.push_back({other, 95});
    if (f.drawn_empty != 0) {
        ASSERT_NE(stbtt_FindGlyphIndex(&ref.info, (int)f.drawn_empty), 0);
        const font_glyph *g = font_get_glyph_texture(a, f.drawn_empty, nullptr);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->codepoint, f.drawn_empty);
        EXPECT_EQ(g->w, 0u);
        EXPECT_EQ(g->h, 0u);
    }
    expect_atlas_holds(a, ref, expected);
    font_free(a);
}

INSTANTIATE_TEST_SUITE_P(Files, FontPackaged, testing::Range<size_t>(0, std::size(packaged_fonts)),
                         [](const testing::TestParamInfo<size_t> &info) {
                             return std::string(packaged_fonts[info.param].name);
                         });

} // namespace
