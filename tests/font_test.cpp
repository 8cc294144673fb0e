// Tests of the font atlas: cell sizing, loading (the ASCII preload, and a
// refusal's message), glyph fetches and slot reuse, and clipping to the cell.
//
// The expected figures and pixels come from stb_truetype itself, run here on
// the test's own copy of the font. The glyph cache is process-wide; each test
// starts from a fresh process's cache (font_expect.h), so the tests pass alone,
// together and in any order.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <regex>
#include <stb_truetype.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "cache.h"
#include "font.h"
#include "font_craft.h"
#include "font_expect.h"
#include "support.h"

namespace {

// Each test starts from a fresh process's font state (font_expect.h).
const bool fresh_state = fresh_font_state();

// Non-zero pixels of the expected rectangle.
int ink(const expected_glyph &e, uint32_t cell_w)
{
    int n = 0;
    for (uint32_t r = 0; r < e.h; r++)
        for (uint32_t c = 0; c < e.w; c++)
            n += e.pixels[r * cell_w + c] != 0;
    return n;
}

// The atlas pixels outside g's rectangle that differ from `before`, a copy of
// the atlas taken before g was fetched.
size_t changed_outside(const font_atlas *a, const font_glyph *g, const bytes &before)
{
    size_t changed = 0;
    for (uint32_t y = 0; y < a->height; y++)
        for (uint32_t x = 0; x < a->width; x++) {
            bool in_rect = x >= g->u && x < g->u + g->w && y >= g->v && y < g->v + g->h;
            if (!in_rect && pixel(a, x, y) != before[(size_t)y * a->width + x])
                changed++;
        }
    return changed;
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
    reference_font ref(patched, FONT_PIXEL_HEIGHT);
    ASSERT_FLOAT_EQ(ref.scale, 0.01f);

    font_atlas *a = font_init();
    ASSERT_EQ(font_load(a, (dir.path + "/small.ttf").c_str(), FONT_PIXEL_HEIGHT), 0);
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
    reference_font ref(patched, FONT_PIXEL_HEIGHT);
    font_atlas *a = font_init();
    ASSERT_EQ(font_load(a, (dir.path + "/small.ttf").c_str(), FONT_PIXEL_HEIGHT), 0);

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

// Every slot's cell, in rows of 128 from the top-left, and back to its slot;
// the grid covers the atlas exactly.
TEST(FontCellSize, SlotToCellAndBack)
{
    font_atlas a = {};
    a.glyph_max_w = 7;
    a.glyph_max_h = 11;
    for (uint32_t slot = 0; slot < CACHE_SLOTS; slot++) {
        font_cell_pos cell = font_slot_cell(&a, slot);
        EXPECT_EQ(cell.u, slot % 128 * 7) << "slot " << slot;
        EXPECT_EQ(cell.v, slot / 128 * 11) << "slot " << slot;
        EXPECT_EQ(font_cell_slot(&a, cell), slot);
    }
    EXPECT_EQ(FONT_ATLAS_COLUMNS * FONT_ATLAS_ROWS, CACHE_SLOTS);
    EXPECT_EQ(font_slot_cell(&a, CACHE_SLOTS - 1).v + 11, FONT_ATLAS_ROWS * 11);
}

// The vertex shader takes the cell height as the atlas height over its own
// count of rows, which must be the atlas's: with another count every line of
// text would sit off its place by some cells.
TEST(FontCellSize, VertexShaderCountsTheAtlasRows)
{
    std::string source;
    ASSERT_TRUE(read_file_into(run_dir + "/" + vertex_file, source));
    std::smatch rows;
    ASSERT_TRUE(std::regex_search(source, rows, std::regex(R"(const int ATLAS_ROWS = (\d+);)")));
    EXPECT_EQ(std::stoul(rows[1].str()), FONT_ATLAS_ROWS);
}

TEST(FontCellSize, RealFontAgreesWithStbTruetype)
{
    reference_font ref(read_bytes(font_path), FONT_PIXEL_HEIGHT);
    font_atlas *a = font_init();
    ASSERT_EQ(font_load(a, font_path.c_str(), FONT_PIXEL_HEIGHT), 0);
    EXPECT_EQ(a->glyph_max_w, (uint32_t)ref.cell.max_w);
    EXPECT_EQ(a->glyph_max_h, (uint32_t)ref.cell.max_h);
    EXPECT_EQ(a->width, 128u * ref.cell.max_w);
    EXPECT_EQ(a->height, 4u * ref.cell.max_h);
    EXPECT_EQ(a->size, FONT_PIXEL_HEIGHT);
    ASSERT_EQ(a->file_size, (int32_t)ref.data.size());
    EXPECT_EQ(memcmp(a->file, ref.data.data(), ref.data.size()), 0);
    font_free(a);
}

// Sizes whose cells are empty or whose atlas would pass 2^32 bytes.
TEST(FontCellSize, RefusesEmptyAndHugeCells)
{
    // The largest sizes scale the box past what single precision to 32-bit
    // integer conversion holds: refused before it is converted (UBSan).
    for (int size : {0, -20, 4000, 100000, 1 << 30, INT32_MAX}) {
        SCOPED_TRACE("size " + std::to_string(size));
        font_atlas *a = font_init();
        EXPECT_EQ(font_load(a, font_path.c_str(), size), -1);
        EXPECT_EQ(a->atlas, nullptr);
        font_free(a);
    }
    // A font box under one pixel across (or down) at the loaded size makes a
    // cell of no width (or height) though the box is not empty in font units.
    bytes real = read_bytes(font_path);
    temp_dir dir;
    for (bool narrow : {true, false}) {
        SCOPED_TRACE(narrow ? "under a pixel wide" : "under a pixel high");
        std::string path = dir.path + (narrow ? "/narrow.ttf" : "/flat.ttf");
        write_bytes(path, narrow ? with_font_box(real, 0, -500, 50, 1900)
                                 : with_font_box(real, 0, -50, 1200, 50));
        font_atlas *a = font_init();
        EXPECT_EQ(font_load(a, path.c_str(), FONT_PIXEL_HEIGHT), -1);
        EXPECT_EQ(a->atlas, nullptr);
        font_free(a);
    }
}

// ---------------------------------------------------------------- load

TEST(FontLoad, PreloadsPrintableAsciiInCodeOrder)
{
    reference_font ref(read_bytes(font_path), FONT_PIXEL_HEIGHT);
    font_atlas *a = font_init();
    ASSERT_EQ(font_load(a, font_path.c_str(), FONT_PIXEL_HEIGHT), 0);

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
    EXPECT_EQ(font_load(nullptr, font_path.c_str(), FONT_PIXEL_HEIGHT), -1);
    font_atlas *a = font_init();
    EXPECT_EQ(a->width, 0u);
    EXPECT_EQ(a->atlas, nullptr);
    EXPECT_EQ(a->file, nullptr);
    EXPECT_NE(a->priv, nullptr);
    EXPECT_EQ(font_load(a, nullptr, FONT_PIXEL_HEIGHT), -1);
    EXPECT_EQ(a->file, nullptr);
    EXPECT_EQ(font_free(a), 0);
    EXPECT_EQ(font_free(nullptr), 0);
}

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
    EXPECT_EQ(font_load(a, path.c_str(), FONT_PIXEL_HEIGHT), 0);
    font_free(a);
}

// A second load on a loaded atlas, sound or refused for its own reasons, is
// refused at once: the first font's atlas, file and cells stay as they were
// and it keeps drawing (a new glyph as stb_truetype draws it). The refusal
// frees nothing of the first font and keeps nothing of the second (LSan).
TEST(FontLoad, SecondLoadRefusedAndFirstFontKept)
{
    reference_font ref(read_bytes(font_path), FONT_PIXEL_HEIGHT);
    temp_dir dir;
    std::string empty = dir.path + "/empty.ttf";
    write_bytes(empty, bytes());
    const struct {
        const char *name;
        std::string path;
        int32_t size;
    } second[] = {{"sound", font_path, FONT_PIXEL_HEIGHT},
                  {"atlas too large", font_path, 4000},
                  {"empty file", empty, FONT_PIXEL_HEIGHT}};
    for (const auto &s : second) {
        SCOPED_TRACE(s.name);
        font_atlas *a = font_init();
        ASSERT_EQ(font_load(a, font_path.c_str(), FONT_PIXEL_HEIGHT), 0);
        const font_atlas before = *a;
        bytes pixels(a->atlas, a->atlas + (size_t)a->width * a->height);
        int32_t result = 0;
        EXPECT_EQ(stderr_of([&] { result = font_load(a, s.path.c_str(), s.size); }),
                  "font: " + s.path + " refused: a font is already loaded (atlas)\n");
        EXPECT_EQ(result, -1);
        EXPECT_EQ(memcmp(&before, a, sizeof before), 0);
        EXPECT_EQ(bytes(a->atlas, a->atlas + (size_t)a->width * a->height), pixels);

        int32_t updated = -1;
        const font_glyph *g = font_get_glyph_texture(a, 'A', &updated);
        EXPECT_EQ(updated, 0);
        ASSERT_NE(g, nullptr);
        expect_glyph(a, g, 'A', font_glyph_slot(g), ref.glyph('A'));
        g = font_get_glyph_texture(a, 0xE9, &updated);
        EXPECT_EQ(updated, 1);
        ASSERT_NE(g, nullptr);
        expect_glyph(a, g, 0xE9, font_glyph_slot(g), ref.glyph(0xE9));
        font_free(a);
    }
}

// A refused load leaves the atlas not loaded, giving no glyph; the next load
// replaces the refused file's bytes (LSan finds none left behind) and, of a
// sound font, loads it as a first load does.
TEST(FontLoad, RefusedLoadsThenOneThatLoads)
{
    reference_font ref(read_bytes(font_path), FONT_PIXEL_HEIGHT);
    temp_dir dir;
    std::string empty = dir.path + "/empty.ttf";
    write_bytes(empty, bytes());
    font_atlas *a = font_init();
    for (const auto &[path, size] : {std::pair<std::string, int32_t>{empty, FONT_PIXEL_HEIGHT},
                                     {font_path, 4000},
                                     {font_path, INT32_MAX}}) {
        SCOPED_TRACE(path + " at " + std::to_string(size));
        EXPECT_EQ(font_load(a, path.c_str(), size), -1);
        EXPECT_EQ(a->atlas, nullptr);
        int32_t updated = -1;
        EXPECT_EQ(font_get_glyph_texture(a, 'A', &updated), nullptr);
        EXPECT_EQ(updated, 0);
    }
    ASSERT_EQ(font_load(a, font_path.c_str(), FONT_PIXEL_HEIGHT), 0);
    expect_atlas_holds(a, ref, preloaded());
    font_free(a);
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
            font_load(dying_atlas, path.c_str(), FONT_PIXEL_HEIGHT);
        },
        testing::ExitedWithCode(1), "Cannot open file " + path + ": No such file or directory");
}

// ---------------------------------------------------------------- fetches

TEST(FontFetch, NewGlyphTakesNextCellAndTouchesNothingElse)
{
    reference_font ref(read_bytes(font_path), FONT_PIXEL_HEIGHT);
    font_atlas *a = font_init();
    ASSERT_EQ(font_load(a, font_path.c_str(), FONT_PIXEL_HEIGHT), 0);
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

    EXPECT_EQ(changed_outside(a, g, before), 0u);

    updated = -1;
    EXPECT_EQ(font_get_glyph_texture(a, 0xE9, &updated), g);
    EXPECT_EQ(updated, 0);
    EXPECT_EQ(font_get_glyph_texture(a, 0xE9, nullptr), g);
    EXPECT_EQ(g->codepoint, 0xE9u);
    font_free(a);
}

TEST(FontFetch, MissingGlyphDrawnFromGlyphZeroUnderAskedCode)
{
    reference_font ref(read_bytes(font_path), FONT_PIXEL_HEIGHT);
    const uint32_t lacking[] = {0x10FFFD, 0xE000};
    for (uint32_t code : lacking)
        ASSERT_EQ(stbtt_FindGlyphIndex(&ref.info, (int)code), 0);
    expected_glyph e = ref.glyph(0x10FFFD);
    ASSERT_GT(ink(e, (uint32_t)ref.cell.max_w), 0) << "glyph 0 should have a shape";

    font_atlas *a = font_init();
    ASSERT_EQ(font_load(a, font_path.c_str(), FONT_PIXEL_HEIGHT), 0);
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
    reference_font ref(read_bytes(font_path), FONT_PIXEL_HEIGHT);
    font_atlas *a = font_init();
    ASSERT_EQ(font_load(a, font_path.c_str(), FONT_PIXEL_HEIGHT), 0);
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
    for (uint32_t c = FONT_ASCII_FIRST; c <= FONT_ASCII_LAST; c++)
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

// The sweep at a pixel height; at the smaller one some glyphs must be larger
// than the cell, or the sweep would prove nothing about clipping.
struct clip_size {
    int pixel_height;
    bool some_clipped;
};

void PrintTo(const clip_size &c, std::ostream *os)
{
    *os << c.pixel_height << " pixels";
}

class FontClipAtSize : public testing::TestWithParam<clip_size> {};

TEST_P(FontClipAtSize, RecordsStayInCell)
{
    int clipped = 0;
    expect_records_in_cell(GetParam().pixel_height, &clipped);
    if (GetParam().some_clipped) {
        EXPECT_GT(clipped, 0) << "no glyph of the sweep needed clipping";
    }
}

INSTANTIATE_TEST_SUITE_P(FontClip, FontClipAtSize,
                         testing::Values(clip_size{FONT_PIXEL_HEIGHT, false}, clip_size{9, true}),
                         [](const testing::TestParamInfo<clip_size> &info) {
                             return "At" + std::to_string(info.param.pixel_height);
                         });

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
    EXPECT_EQ(changed_outside(a, g, before), 0u);
    font_free(a);
}

} // namespace
