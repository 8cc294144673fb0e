// The work font_stb.h charges for stb_truetype's edge sort, and its count of
// the points stb_truetype flattens curves into. In keys in no order each scan
// of the sort ends where the processor cannot foresee it, about every second
// comparison, and such a turn costs several comparisons: those keys must be
// charged for their turns, or a glyph of edges in no order takes twice the
// time its units allow (3.6 ms for 3 million units). The curve count must
// make the points stb_truetype makes, or a glyph is drawn empty as
// inconsistent. And each kind of work a draw is charged for, at its weight,
// counted from crafted outlines whose edges are counted by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

// Only the counts are tested here: the draw goes unused.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "font_stb.h"
#pragma GCC diagnostic pop

#include "files.h"
#include "font_cell.h"
#include "font_craft.h"
#include "support.h"

namespace {

// The weight of a unit of each kind of work, as font_stb.h sets them for
// bench/font_load_bench.cpp's measure of at most about a nanosecond a unit.
// Written out here, not read from font_stb.h, so that a weight changed there
// fails the exact counts below; one changed on purpose is measured again and
// changed here too.
constexpr int64_t assert_weight = 6, crossed_weight = 6, curve_weight = 28, compare_weight = 2,
                  turn_weight = 8, edge_weight = 40, pixel_weight = 2, alloc_weight = 64;

// The units font_stb_count_sort charges for these keys. Outside a draw
// nothing is given up, and the budget is left as a draw finds it.
int64_t sort_units(std::vector<float> keys)
{
    size_t n = keys.size();
    keys.push_back(0); // stb_truetype's array has room for its sentinel
    font_stb_budget = INT64_MAX;
    font_stb_count_sort(keys.data(), (int)n);
    int64_t units = INT64_MAX - font_stb_budget;
    font_stb_budget = INT64_MAX;
    return units;
}

// n distinct keys in ascending order, spread over 24 pixels as a glyph's
// edge tops are.
std::vector<float> keys_in_order(int n)
{
    std::vector<float> k;
    for (int i = 0; i < n; i++)
        k.push_back((float)i * 24 / (float)n - 20);
    return k;
}

std::vector<float> shuffled(std::vector<float> k)
{
    std::mt19937 random(5);
    std::shuffle(k.begin(), k.end(), random);
    return k;
}

// The test font with these glyphs' outlines replaced, loaded by stb_truetype.
struct crafted_font {
    std::string data;
    stbtt_fontinfo info;

    explicit crafted_font(const std::map<uint32_t, bytes> &outlines)
    {
        std::string font = read_text(run_dir + "/" + font_file);
        bytes d = with_outlines(bytes(font.begin(), font.end()), outlines);
        data.assign(d.begin(), d.end());
        EXPECT_NE(stbtt_InitFont(&info, (const unsigned char *)data.data(), 0), 0);
    }

    // The units a draw of this glyph at half a pixel a font unit takes, into
    // a bitmap of 20 x 20 pixels: the square of 40 units at the origin.
    int64_t draw_units(int glyph)
    {
        std::vector<unsigned char> bitmap(20 * 20);
        int64_t spent = 0;
        EXPECT_TRUE(
            font_stb_draw(&info, glyph, 0.5f, bitmap.data(), 20, 20, (int64_t)1 << 40, -1, &spent));
        return spent;
    }
};

// The square the glyphs below draw into the bitmap (their header box).
const std::vector<outline_point> square = {
    {0, 0, true}, {40, 0, true}, {40, 40, true}, {0, 40, true}};

} // namespace

TEST(FontStbSort, KeysInNoOrderAreChargedForTheirTurns)
{
    // A sort of n keys in no order makes at least log2(n!) comparisons, and
    // turns at about every second one: charged for its comparisons alone, it
    // would cost a fraction of its time. At least twice their charge.
    for (int n : {1000, 8000, 20000}) {
        double least_comparisons = std::lgamma(n + 1.0) / std::log(2.0);
        int64_t units = sort_units(shuffled(keys_in_order(n)));
        EXPECT_GE((double)units, 2 * FONT_STB_COMPARE * least_comparisons) << n << " keys";
    }
}

TEST(FontStbSort, TheCountLeavesTheKeysSortedAsStbTruetypeSortsThem)
{
    // The count sorts its copy of the keys as stb_truetype sorts the edges:
    // in ascending order, whatever order they came in.
    for (int n : {2, 13, 1000, 8000}) {
        std::vector<float> keys = shuffled(keys_in_order(n));
        keys.push_back(0);
        font_stb_budget = INT64_MAX;
        font_stb_count_sort(keys.data(), n);
        font_stb_budget = INT64_MAX;
        keys.pop_back();
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << n << " keys";
    }
}

TEST(FontStbSort, EachInsertionScanIsChargedItsTurn)
{
    // Up to 12 keys the quicksort leaves them all to the insertion sort. In
    // order, each key's scan makes one comparison and ends there: charged for
    // that comparison and for its turn.
    for (int n : {2, 5, 12})
        EXPECT_EQ(sort_units(keys_in_order(n)), (n - 1) * (compare_weight + turn_weight))
            << n << " keys";
}

// The curve count makes the points stbtt_FlattenCurves makes, down to its
// recursion's depth limit. One quadratic curve, (0, 0) to (2, 0) about
// (1, 1): each halving quarters a part's distance from its chord, so its
// first part is flat at depth d exactly under a tolerance of 4^-d. At depths
// 16 and 17 the limit decides: stb_truetype makes the points of depth 16 and
// none deeper.
TEST(FontStbCurve, CountIsTheFlattenedPointsAtEveryDepth)
{
    stbtt_vertex v[2] = {};
    v[0].type = STBTT_vmove;
    v[1].type = STBTT_vcurve;
    v[1].x = 2;
    v[1].cx = 1;
    v[1].cy = 1;
    for (int depth = 12; depth <= 19; depth++) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        float flatness = std::ldexp(1.0f, -2 * depth);
        font_stb_budget = INT64_MAX;
        int64_t counted = font_stb_count_points(v, 2, flatness * flatness);
        font_stb_budget = INT64_MAX;
        int *lengths = nullptr;
        int windings = 0;
        stbtt__point *points = stbtt_FlattenCurves(v, 2, flatness, &lengths, &windings, nullptr);
        ASSERT_NE(points, nullptr);
        int64_t made = 0;
        for (int i = 0; i < windings; i++)
            made += lengths[i];
        STBTT_free(lengths, nullptr);
        STBTT_free(points, nullptr);
        EXPECT_EQ(counted, made);
    }
}

TEST(FontStbDraw, BudgetOfExactlyItsWorkDrawsTheGlyph)
{
    // A draw within its budget is made: with a budget of exactly the units it
    // takes, a glyph is drawn as without a bound; one unit less gives it up.
    std::string font = read_text(run_dir + "/" + font_file);
    stbtt_fontinfo info;
    ASSERT_NE(stbtt_InitFont(&info, (const unsigned char *)font.data(), 0), 0);
    float scale = stbtt_ScaleForPixelHeight(&info, 24);
    for (uint32_t code : {(uint32_t)'@', (uint32_t)'g', 0xE9u}) {
        SCOPED_TRACE("code " + std::to_string(code));
        int glyph = stbtt_FindGlyphIndex(&info, (int)code);
        ASSERT_NE(glyph, 0);
        const int w = 40, h = 40;
        std::vector<unsigned char> unbounded(w * h), exact(w * h, 0xAA), short_one(w * h);
        int64_t work = 0, spent = 0;
        ASSERT_TRUE(font_stb_draw(&info, glyph, scale, unbounded.data(), w, h, (int64_t)1 << 40, -1,
                                  &work));
        ASSERT_GT(work, 0);
        EXPECT_TRUE(font_stb_draw(&info, glyph, scale, exact.data(), w, h, work, -1, &spent));
        EXPECT_EQ(spent, work);
        EXPECT_EQ(exact, unbounded);
        EXPECT_FALSE(
            font_stb_draw(&info, glyph, scale, short_one.data(), w, h, work - 1, -1, &spent));
        EXPECT_EQ(spent, work - 1);
    }
}

// A draw given up at any point of its work leaves no block of stb_truetype's
// behind, and neither does one that ends: 10,000 draws given up at budgets
// across the whole of three glyphs' work, each followed by the block list.
// The work a real glyph is charged, at the atlas's cell and with the budget
// lifted, is what it has always been charged (the figures of the release
// before stb's plain path came in): a step moved out of the draw, such as
// the glyph's box lookup and the assertion it evaluates, would change which
// glyphs a budget at its edge draws.
TEST(FontStbDraw, ARealGlyphIsChargedTheWorkItAlwaysWas)
{
    std::string font = read_text(run_dir + "/" + font_file);
    stbtt_fontinfo info;
    ASSERT_NE(stbtt_InitFont(&info, (const unsigned char *)font.data(), 0), 0);
    float scale = stbtt_ScaleForPixelHeight(&info, 20);
    int x0, y0, x1, y1;
    stbtt_GetFontBoundingBox(&info, &x0, &y0, &x1, &y1);
    font_cell cell = font_cell_size(x0, y0, x1, y1, scale);
    std::vector<unsigned char> bitmap((size_t)cell.max_w * cell.max_h);
    const struct {
        uint32_t code;
        int64_t work;
    } glyphs[] = {{'a', 10097}, {'g', 11702}, {'@', 14381}, {'~', 7336}};
    for (const auto &g : glyphs) {
        int64_t spent = 0;
        EXPECT_TRUE(font_stb_draw(&info, stbtt_FindGlyphIndex(&info, (int)g.code), scale,
                                  bitmap.data(), cell.max_w, cell.max_h, (int64_t)1 << 50, -1,
                                  &spent));
        EXPECT_EQ(spent, g.work) << (char)g.code;
    }
    font_stb_budget = INT64_MAX;
}

TEST(FontStbDraw, GivenUpDrawsLeaveNoBlock)
{
    std::string font = read_text(run_dir + "/" + font_file);
    stbtt_fontinfo info;
    ASSERT_NE(stbtt_InitFont(&info, (const unsigned char *)font.data(), 0), 0);
    float scale = stbtt_ScaleForPixelHeight(&info, 24);
    const int w = 40, h = 40;
    std::vector<unsigned char> bitmap(w * h);
    auto no_block = [] { return font_stb_blocks.next == &font_stb_blocks; };
    int given_up = 0, left_behind = 0;
    for (uint32_t code : {(uint32_t)'@', (uint32_t)'g', 0xE9u}) {
        int glyph = stbtt_FindGlyphIndex(&info, (int)code);
        int64_t work = 0, spent = 0;
        ASSERT_TRUE(
            font_stb_draw(&info, glyph, scale, bitmap.data(), w, h, (int64_t)1 << 40, -1, &work));
        EXPECT_TRUE(no_block()) << "code " << code << " drawn";
        for (int i = 0; i < 3334; i++) {
            given_up += !font_stb_draw(&info, glyph, scale, bitmap.data(), w, h, work * i / 3334,
                                       -1, &spent);
            left_behind += !no_block();
        }
    }
    EXPECT_EQ(given_up, 3 * 3334);
    EXPECT_EQ(left_behind, 0);
}

// The weights of the scanlines' own pass and of an allocation, pinned by how
// a draw's work changes with the bitmap's size alone (the glyph well inside
// it): a column more charges FONT_STB_PIXEL a row, a row more FONT_STB_PIXEL
// for each column and 16 more, and past 64 columns stb_truetype allocates
// its scanline buffer of 2w + 1 floats, charged FONT_STB_ALLOC and a unit
// per 16 bytes.
TEST(FontStbDraw, BitmapSizeChargesItsPixelsAndItsScanlineBlock)
{
    std::string font = read_text(run_dir + "/" + font_file);
    stbtt_fontinfo info;
    ASSERT_NE(stbtt_InitFont(&info, (const unsigned char *)font.data(), 0), 0);
    float scale = stbtt_ScaleForPixelHeight(&info, 24);
    int glyph = stbtt_FindGlyphIndex(&info, '@');
    auto work = [&](int w, int h) {
        std::vector<unsigned char> bitmap((size_t)w * h);
        int64_t spent = 0;
        EXPECT_TRUE(
            font_stb_draw(&info, glyph, scale, bitmap.data(), w, h, (int64_t)1 << 40, -1, &spent));
        return spent;
    };
    const int w = 40, h = 40;
    EXPECT_EQ(work(w + 1, h) - work(w, h), pixel_weight * h);
    EXPECT_EQ(work(w, h + 1) - work(w, h), pixel_weight * (w + 16));
    int64_t block = (int64_t)((2 * 65 + 1) * sizeof(float));
    EXPECT_EQ(work(65, h) - work(64, h), pixel_weight * h + alloc_weight + block / 16);
}

// Each call of the curve recursion, and each move and line, is charged its
// weight as it is counted: a move and three lines are four, a curve already
// flat (its control point on its chord) is one call after its move, and one
// split in two is three.
TEST(FontStbCurve, EachCallIsChargedItsWeight)
{
    auto vertex = [](unsigned char type, short x, short y, short cx, short cy) {
        stbtt_vertex v = {};
        v.type = type;
        v.x = x, v.y = y, v.cx = cx, v.cy = cy;
        return v;
    };
    struct {
        const char *name;
        std::vector<stbtt_vertex> v;
        int64_t calls, points;
    } cases[] = {
        {"lines",
         {vertex(STBTT_vmove, 0, 0, 0, 0), vertex(STBTT_vline, 10, 0, 0, 0),
          vertex(STBTT_vline, 10, 10, 0, 0), vertex(STBTT_vline, 0, 0, 0, 0)},
         4, 4},
        {"flat curve", {vertex(STBTT_vmove, 0, 0, 0, 0), vertex(STBTT_vcurve, 10, 0, 5, 0)}, 2, 2},
        // (0, 0) to (8, 0) about (4, 4): 2 off its chord's middle, each half 0.5.
        {"one split", {vertex(STBTT_vmove, 0, 0, 0, 0), vertex(STBTT_vcurve, 8, 0, 4, 4)}, 4, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        font_stb_budget = INT64_MAX;
        int64_t points = font_stb_count_points(c.v.data(), (int)c.v.size(), 1.0f);
        int64_t units = INT64_MAX - font_stb_budget;
        font_stb_budget = INT64_MAX;
        EXPECT_EQ(points, c.points);
        EXPECT_EQ(units, curve_weight * c.calls);
    }
}

// The pixels each edge crosses are charged from the edges before the
// scanlines start: its horizontal travel in pixels, plus one. A second
// contour 20 to 30 pixels below the bitmap (which stb_truetype never reaches,
// its edges' tops being past the last scanline) is drawn as a rectangle, then
// with the same points' heights and its sides slanted: the same points, edge
// tops, sort and blocks, so the draws differ by the pixels crossed alone.
TEST(FontStbDraw, EachPixelAnEdgeCrossesIsChargedItsWeight)
{
    struct {
        const char *name;
        std::vector<outline_point> below;
        int64_t travel; // pixels, counted by hand: half the units
    } cases[] = {
        {"rectangle", {{0, -60, true}, {40, -60, true}, {40, -20, true}, {0, -20, true}}, 0},
        // Both sides 40 units (20 pixels) across as they rise 40.
        {"45 degrees", {{0, -60, true}, {40, -60, true}, {80, -20, true}, {40, -20, true}}, 40},
        // The sides spread 20 units each, one either way.
        {"trapezoid", {{0, -60, true}, {40, -60, true}, {60, -20, true}, {-20, -20, true}}, 20},
        // 120 units across each as they rise 40: the travel, not the
        // scanlines it spans.
        {"shallow", {{0, -60, true}, {40, -60, true}, {160, -20, true}, {120, -20, true}}, 120},
    };
    auto units = [](const std::vector<outline_point> &below) {
        return crafted_font({{1, contours_outline({square, below}, 0, 0, 40, 40)}}).draw_units(1);
    };
    int64_t upright = units(cases[0].below);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(units(c.below) - upright, crossed_weight * c.travel);
    }
}

// Each point of the flattened outline is charged the set-up of an edge (at
// most one edge a point): the square, then with points added along its top
// and bottom, which make no edge (horizontal edges are dropped) and so
// change neither the edges nor the scanlines. Each added point is a line of
// the curve count and an element of the outline's four arrays (vertices,
// flattened points, edge keys, edges); 16 of them grow each array by a
// multiple of 16 bytes, so every block's charge grows by its bytes / 16.
TEST(FontStbDraw, EachPointIsChargedAnEdgeSetUp)
{
    const int64_t point_bytes =
        sizeof(stbtt_vertex) + sizeof(stbtt__point) + sizeof(float) + sizeof(stbtt__edge);
    int64_t plain = crafted_font({{1, contours_outline({square}, 0, 0, 40, 40)}}).draw_units(1);
    for (int added : {16, 48}) {
        SCOPED_TRACE(std::to_string(added) + " points added");
        std::vector<outline_point> c;
        int half = added / 2;
        for (int side = 0; side < 2; side++) {
            // Along the bottom rightwards, then along the top leftwards.
            c.push_back(square[2 * side]);
            for (int i = 1; i <= half; i++) {
                int x = 40 * i / (half + 1);
                c.push_back({side == 0 ? x : 40 - x, side == 0 ? 0 : 40, true});
            }
            c.push_back(square[2 * side + 1]);
        }
        ASSERT_EQ(c.size(), square.size() + added);
        int64_t units = crafted_font({{1, contours_outline({c}, 0, 0, 40, 40)}}).draw_units(1);
        EXPECT_EQ(units - plain, added * (edge_weight + curve_weight) + added / 16 * point_bytes);
    }
}

// Each block stb_truetype allocates is charged by its size. A composite of n
// squares and a simple glyph of the same n square contours make the same
// vertices, so the same drawing, and differ only in how stb_truetype
// gathers them: the simple glyph in one block of a vertex per point and two
// per contour, the composite in a block of its own for each component (4
// points, 1 contour) and, as it appends each, a new block of all the
// vertices so far (5 a square: a move, three lines and the line closing it).
// Finding each component's outline in the font also evaluates the assertion
// stb_truetype makes whenever it looks an outline up.
TEST(FontStbDraw, EachBlockOfACompositeIsChargedItsSize)
{
    const int64_t vertex = sizeof(stbtt_vertex);
    auto block = [](int64_t bytes) { return alloc_weight + bytes / 16; };
    for (int n : {1, 2, 7, 40}) {
        SCOPED_TRACE(std::to_string(n) + " components");
        crafted_font f({{1, contours_outline({square}, 0, 0, 40, 40)},
                        {2, composite_outline(std::vector<uint32_t>(n, 1), 0, 0, 40, 40)},
                        {3, contours_outline(std::vector<std::vector<outline_point>>(n, square), 0,
                                             0, 40, 40)}});
        stbtt_vertex *composite = nullptr, *simple = nullptr;
        int composite_count = stbtt_GetGlyphShape(&f.info, 2, &composite);
        int simple_count = stbtt_GetGlyphShape(&f.info, 3, &simple);
        ASSERT_EQ(composite_count, 5 * n);
        ASSERT_EQ(simple_count, 5 * n);
        for (int i = 0; i < simple_count; i++) {
            EXPECT_EQ(composite[i].type, simple[i].type) << "vertex " << i;
            EXPECT_EQ(composite[i].x, simple[i].x) << "vertex " << i;
            EXPECT_EQ(composite[i].y, simple[i].y) << "vertex " << i;
        }
        stbtt_FreeShape(&f.info, composite);
        stbtt_FreeShape(&f.info, simple);
        int64_t gathered = n * assert_weight;
        for (int i = 1; i <= n; i++)
            gathered += block(6 * vertex) + block(5 * i * vertex);
        EXPECT_EQ(f.draw_units(2) - f.draw_units(3), gathered - block(6 * n * vertex));
    }
}

namespace {

// A glyph drawn three ways into a w x h bitmap at a scale: on the charged
// path with the budget lifted (its exact work, and its pixels), into no
// bitmap (the work of its shape's blocks alone), and the bound
// font_stb_plain_bound gives its vertices.
struct measured {
    int64_t exact = 0, shaped = 0, bound = 0;
    std::vector<unsigned char> pixels;
};

measured measure(const stbtt_fontinfo &info, int glyph, float scale, int w, int h)
{
    measured m;
    m.pixels.resize((size_t)w * h);
    EXPECT_TRUE(
        font_stb_draw(&info, glyph, scale, m.pixels.data(), w, h, (int64_t)1 << 50, -1, &m.exact));
    unsigned char none = 0;
    EXPECT_TRUE(font_stb_draw(&info, glyph, scale, &none, 0, 0, (int64_t)1 << 50, -1, &m.shaped));
    stbtt_vertex *v = nullptr;
    int n = stbtt_GetGlyphShape(&info, glyph, &v);
    m.bound = font_stb_plain_bound(v, n, scale, w, h, INT64_MAX);
    stbtt_FreeShape(&info, v);
    font_stb_budget = INT64_MAX;
    return m;
}

// A font loaded by stb_truetype, at a pixel height, with the cell the atlas
// gives it.
struct sized_font {
    std::vector<unsigned char> data;
    stbtt_fontinfo info;
    float scale = 0;
    int w = 0, h = 0;

    sized_font(const bytes &font, float px) : data(font.begin(), font.end())
    {
        EXPECT_NE(stbtt_InitFont(&info, data.data(), 0), 0);
        scale = stbtt_ScaleForPixelHeight(&info, px);
        int x0, y0, x1, y1;
        stbtt_GetFontBoundingBox(&info, &x0, &y0, &x1, &y1);
        font_cell cell = font_cell_size(x0, y0, x1, y1, scale);
        w = cell.max_w, h = cell.max_h;
    }
    int glyph(uint32_t code) { return stbtt_FindGlyphIndex(&info, (int)code); }
};

bytes real_bytes()
{
    std::string font = read_text(run_dir + "/" + font_file);
    return bytes(font.begin(), font.end());
}

// The real font with U+00E9 made this outline, and with the font box of a
// 125 x 159 pixel cell at 20 px when big.
bytes at_e_acute(const bytes &outline, bool big)
{
    bytes real = real_bytes();
    sized_font f(real, 20);
    bytes base = big ? with_font_box(real, 0, -4000, 15000, 15000) : real;
    return with_outlines(base, {{(uint32_t)f.glyph(0xE9), outline}});
}

const craft_box big_box = {0, -4000, 15000, 15000};

// Outlines that drive each weight of the bound hardest: every edge on the
// clipping path across a 125-pixel row, edges across the cell inside it and
// above it, more edges active at once than a block of active edges holds,
// curves split to the recursion's depth, curves at stb_truetype's flatness
// boundary, and edges in the order that makes the sort quadratic (also
// into a bitmap of 2 x 2 pixels, where the sort is nearly all the work).
struct bound_case {
    const char *name;
    bytes font;
    int w = 0, h = 0; // the cell's when 0
};

std::vector<bound_case> bound_cases()
{
    return {
        {"clipped column",
         at_e_acute(zigzag_column(400, -20000, -10000, -4000, 15000, big_box), true)},
        {"column inside", at_e_acute(zigzag_column(400, 1000, 14000, -4000, 15000, big_box), true)},
        {"columns above",
         at_e_acute(zigzag_column(400, -20000, -10000, 16000, 16500, {0, -4000, 15000, 14000}),
                    true)},
        {"2,000 edges at once",
         at_e_acute(zigzag_column(2000, 1000, 14000, -4000, 15000, big_box), true)},
        {"curves across",
         at_e_acute(zigzag_column(400, 1000, 14000, -4000, 15000, big_box, true), true)},
        {"curves at the flatness boundary",
         with_outlines(with_line(real_bytes(), 3440, -483),
                       {{(uint32_t)sized_font(real_bytes(), 20).glyph(0xE9),
                         curves_across(620, 17575, -37, 8751, {0, -400, 1200, 1500})}})},
        {"sort adversary", at_e_acute(descending_contour(2000, 200, 1000, 16000, -16000), false)},
        {"sort adversary, 2 x 2 pixels",
         at_e_acute(descending_contour(2000, 200, 1000, 16000, -16000), false), 2, 2},
    };
}

} // namespace

// The bound is never below the work the charged path counts, on every
// printable ASCII glyph of the real font at the demo's size and on the
// outlines that drive each of its weights hardest; and the real glyphs are
// bounded within their budget, so that the preload draws them on the plain
// path.
TEST(FontStbPlain, TheBoundIsNeverBelowTheWorkCharged)
{
    sized_font real(real_bytes(), 20);
    for (uint32_t code = 33; code <= 126; code++) {
        SCOPED_TRACE("code " + std::to_string(code));
        measured m = measure(real.info, real.glyph(code), real.scale, real.w, real.h);
        EXPECT_LE(m.exact, m.shaped + m.bound);
        EXPECT_LE(m.shaped + m.bound, 1000000);
    }
    for (const bound_case &c : bound_cases()) {
        SCOPED_TRACE(c.name);
        sized_font f(c.font, 20);
        measured m =
            measure(f.info, f.glyph(0xE9), f.scale, c.w != 0 ? c.w : f.w, c.h != 0 ? c.h : f.h);
        EXPECT_GT(m.exact, 100000); // heavy enough to weigh
        ASSERT_LT(m.bound, INT64_MAX);
        EXPECT_LE(m.exact, m.shaped + m.bound);
    }
}

// At the bound a glyph takes the plain path: drawn as stb_truetype's own
// stbtt_MakeGlyphBitmapSubpixel draws it, charged its bound. A unit less and
// it takes the charged path: drawn while its budget holds its work, given up
// a unit under that. The same when it is plain_most, not the budget, that is
// a unit short.
TEST(FontStbPlain, AGlyphTakesThePlainPathUpToItsBoundAndTheChargedOnePast)
{
    sized_font real(real_bytes(), 20);
    struct {
        const char *name;
        bytes font;
        uint32_t code;
    } cases[] = {
        {"@ of the real font", real_bytes(), '@'},
        {"clipped column",
         at_e_acute(zigzag_column(400, -20000, -10000, -4000, 15000, big_box), true), 0xE9},
        {"sort adversary", at_e_acute(descending_contour(2000, 200, 1000, 16000, -16000), false),
         0xE9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sized_font f(c.font, 20);
        int glyph = f.glyph(c.code);
        measured m = measure(f.info, glyph, f.scale, f.w, f.h);
        int64_t at_bound = m.shaped + m.bound;
        ASSERT_LT(m.exact, at_bound);
        std::vector<unsigned char> stb(m.pixels.size(), 0x55);
        stbtt_MakeGlyphBitmapSubpixel(&f.info, stb.data(), f.w, f.h, f.w, f.scale, f.scale, 0, 0,
                                      glyph);
        font_stb_budget = INT64_MAX;
        ASSERT_EQ(m.pixels, stb);
        struct {
            int64_t budget, plain_most;
            bool drawn, plain;
            int64_t spent;
        } draws[] = {
            {at_bound, at_bound, true, true, at_bound},
            {at_bound - 1, at_bound - 1, true, false, m.exact},
            {at_bound, at_bound - 1, true, false, m.exact},
            {m.exact, m.exact, true, false, m.exact},
            {m.exact - 1, m.exact - 1, false, false, m.exact - 1},
        };
        for (const auto &d : draws) {
            SCOPED_TRACE("budget " + std::to_string(d.budget) + ", plain_most " +
                         std::to_string(d.plain_most));
            std::vector<unsigned char> bitmap(m.pixels.size(), 0xAA);
            int64_t spent = 0;
            EXPECT_EQ(font_stb_draw(&f.info, glyph, f.scale, bitmap.data(), f.w, f.h, d.budget,
                                    d.plain_most, &spent),
                      d.drawn);
            EXPECT_EQ(font_stb_drew_plain, d.plain);
            EXPECT_EQ(spent, d.spent);
            if (d.drawn) {
                EXPECT_EQ(bitmap, stb);
            }
            EXPECT_EQ(font_stb_blocks.next, &font_stb_blocks) << "a block left behind";
        }
    }
}
