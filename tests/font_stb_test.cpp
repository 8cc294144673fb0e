// The work font_stb.h charges for stb_truetype's edge sort, and its count of
// the points stb_truetype flattens curves into. In keys in no order each scan
// of the sort ends where the processor cannot foresee it, about every second
// comparison, and such a turn costs several comparisons: those keys must be
// charged for their turns, or a glyph of edges in no order takes twice the
// time its units allow (3.6 ms for 3 million units). The curve count must
// make the points stb_truetype makes, or a glyph is drawn empty as
// inconsistent.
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
#include "support.h"

namespace {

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
        EXPECT_EQ(sort_units(keys_in_order(n)), (n - 1) * (FONT_STB_COMPARE + FONT_STB_TURN))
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
        ASSERT_TRUE(
            font_stb_draw(&info, glyph, scale, unbounded.data(), w, h, (int64_t)1 << 40, &work));
        ASSERT_GT(work, 0);
        EXPECT_TRUE(font_stb_draw(&info, glyph, scale, exact.data(), w, h, work, &spent));
        EXPECT_EQ(spent, work);
        EXPECT_EQ(exact, unbounded);
        EXPECT_FALSE(font_stb_draw(&info, glyph, scale, short_one.data(), w, h, work - 1, &spent));
        EXPECT_EQ(spent, work - 1);
    }
}

// A draw given up at any point of its work leaves no block of stb_truetype's
// behind, and neither does one that ends: 10,000 draws given up at budgets
// across the whole of three glyphs' work, each followed by the block list.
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
        ASSERT_TRUE(font_stb_draw(&info, glyph, scale, bitmap.data(), w, h, (int64_t)1 << 40, &work));
        EXPECT_TRUE(no_block()) << "code " << code << " drawn";
        for (int i = 0; i < 3334; i++) {
            given_up += !font_stb_draw(&info, glyph, scale, bitmap.data(), w, h, work * i / 3334,
                                       &spent);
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
        EXPECT_TRUE(font_stb_draw(&info, glyph, scale, bitmap.data(), w, h, (int64_t)1 << 40, &spent));
        return spent;
    };
    const int w = 40, h = 40;
    EXPECT_EQ(work(w + 1, h) - work(w, h), FONT_STB_PIXEL * h);
    EXPECT_EQ(work(w, h + 1) - work(w, h), FONT_STB_PIXEL * (w + 16));
    int64_t block = (int64_t)((2 * 65 + 1) * sizeof(float));
    EXPECT_EQ(work(65, h) - work(64, h), FONT_STB_PIXEL * h + FONT_STB_ALLOC + block / 16);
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
        EXPECT_EQ(units, FONT_STB_CURVE * c.calls);
    }
}
