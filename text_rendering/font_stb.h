// stb_truetype compiled into the including file (its functions private to
// it), with its documented hooks made to bound the work of drawing a glyph.
// Included by font.cpp, and by the fuzz targets that use stb_truetype as the
// font module does.
//
//   font_stb_assertions = 0;
//   stbtt_InitFont(&info, data, 0);                 // outside a bounded draw:
//   if (font_stb_assertions != 0) ...;              //   assertions only counted
//   int64_t spent;
//   if (!font_stb_draw(&info, glyph, scale, bitmap, w, h, budget, budget, &spent))
//       ...;                                        // given up, or inconsistent
//
// A failed assertion is counted instead of ending the process; the caller
// clears the count before a call whose result it uses and reads it after.
//
// Why the budget bounds the time of a draw. A draw is stbtt_GetGlyphShape,
// then the steps of stbtt_Rasterize spelled out below: stbtt_FlattenCurves
// and stbtt__rasterize (the edge list, its sort, stbtt__rasterize_sorted_edges).
// Every piece of stb_truetype's work is charged to the budget, in units of
// at most about a nanosecond, before it is done or after a bounded amount of
// it, and the draw is given up (longjmp out of stb_truetype) as soon as the
// budget is spent; a charge made before its work gives up without doing it:
// - every allocation (STBTT_malloc) is charged by its size before it is
//   used; stbtt_GetGlyphShape's work is parsing the outline (linear in its
//   points, each of which takes room in an allocation) and copying the
//   vertices of each composite's components into a new allocation of their
//   size, so it is bounded by what its allocations are charged (the font
//   check bounds its components, nesting and vertices);
// - the flattening of curves is counted before stb_truetype flattens them:
//   font_stb_count_curve repeats stbtt__tesselate_curve's recursion with the
//   same single-precision expressions and charges each call as it makes it
//   (for itself and the two passes of stbtt_FlattenCurves, which make the
//   same calls), so no curve is followed past the budget; the points
//   stb_truetype then makes must be the points counted, else the glyph is
//   drawn empty as inconsistent;
// - the edge sort (a median-of-three quicksort, which an outline can drive
//   to n^2 / 4 comparisons, then an insertion sort) has no hook inside, so
//   font_stb_count_sort makes it first on the edges' keys as stbtt__rasterize
//   makes them, the same comparisons in the same order, each charged (for
//   itself and stb_truetype's sort) as it is made, and so is each end of a
//   scan, which on edges in no order the processor cannot foresee and which
//   then costs several comparisons; the edges' set-up, the
//   insertion of each into the active list and the scanline loop's own pass
//   over each row (clearing and summing w pixels) are charged before;
// - inside stbtt__rasterize_sorted_edges, STBTT_assert is evaluated on every
//   active edge of every scanline (stbtt__fill_active_edges_new, at least
//   four times on the path that walks the pixels an edge crosses), on each
//   edge it removes, and in stbtt__handle_clipped_edge, which the clipping
//   path calls one to three times for each pixel of the row (at least one
//   of them with its y ends apart, where it asserts); each evaluation is
//   charged, and between two of them stb_truetype does a bounded amount of
//   work, except that loop across the pixels an edge crosses within a
//   scanline: over the scanlines an edge spans, those pixels are at most its
//   horizontal travel in pixels plus one a scanline, and the travel is
//   charged from the edges before the scanlines start.
// So the time of a draw is at most its budget times the largest time of a
// unit of any of these kinds (bench/font_load_bench.cpp measures 0.3 to
// 0.95 ns a unit on the crafted worst cases of each kind, at -O2).
// The plain path. Counting costs time of its own (a second curve recursion,
// a second sort, a charge at every assertion), so a glyph whose outline
// cannot take more than what is left of its budget skips it: once
// stbtt_GetGlyphShape has given its vertices (its blocks charged as above),
// font_stb_plain_bound bounds every charge the steps after it would make
// from the vertices' count, box and travel (the comment above it proves
// each), and a glyph within its budget by that bound is drawn by a copy of
// stb_truetype of its own (font_stb_plain.cpp, assertions counted, nothing
// charged) and charged the bound: it takes no more time than the bound
// allows, and it could not have been given up.
// Giving up: every block stb_truetype allocates is kept on a list until it
// frees it, and the blocks left on the list are freed after the longjmp;
// stb_truetype is C and holds nothing else, and the frames it jumps over are
// its own and font_stb_draw's, none of which has a destructor.
#pragma once

#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "util.h"

static unsigned font_stb_assertions;

// What is left of the budget of the draw in progress, and where to go when
// it is spent; outside a draw the budget is never spent.
static int64_t font_stb_budget = INT64_MAX;
static std::jmp_buf *font_stb_exit;
static int64_t font_stb_given; // the budget of the draw in progress

// Units of work of each kind, weighted so that a unit takes at most about a
// nanosecond on the crafted worst cases of its kind.
static constexpr int64_t FONT_STB_ASSERT = 6;  // an evaluated assertion
static constexpr int64_t FONT_STB_CROSSED = 6; // a pixel an edge crosses in a scanline
static constexpr int64_t FONT_STB_CURVE = 28;  // a call of the curve recursion, three times over
static constexpr int64_t FONT_STB_COMPARE = 2; // a comparison of the edge sort, counted and made
static constexpr int64_t FONT_STB_TURN = 8;    // a branch of the edge sort that may go either way, both sorts
static constexpr int64_t FONT_STB_EDGE = 40;   // an edge set up, inserted and freed
static constexpr int64_t FONT_STB_PIXEL = 2;   // a pixel of a scanline cleared and summed
static constexpr int64_t FONT_STB_ALLOC = 64;  // an allocation, plus a unit per 16 bytes

[[noreturn]] static void font_stb_give_up()
{
    std::longjmp(*font_stb_exit, 1);
}

static inline void font_stb_charge(int64_t units)
{
    font_stb_budget -= units;
    if (font_stb_budget < 0 && font_stb_exit != nullptr)
        font_stb_give_up();
}

// True while a glyph whose bound fits its budget is drawn on stb_truetype's
// plain path (font_stb_rasterize_plain, which charges nothing);
// font_stb_drew_plain tells whether the last draw was made so.
static bool font_stb_plain, font_stb_drew_plain;

// The blocks stb_truetype holds, each behind a header that links it.
struct font_stb_block {
    font_stb_block *prev, *next;
    uint64_t pad; // keeps the block 16-byte aligned
    uint64_t size;
};
static font_stb_block font_stb_blocks = {&font_stb_blocks, &font_stb_blocks, 0, 0};

static void *font_stb_malloc(size_t size)
{
    font_stb_charge(FONT_STB_ALLOC + (int64_t)(size / 16));
    font_stb_block *b = (font_stb_block *)emalloc(sizeof(font_stb_block) + size);
    b->size = size;
    b->next = font_stb_blocks.next;
    b->prev = &font_stb_blocks;
    b->next->prev = b;
    font_stb_blocks.next = b;
    return b + 1;
}

static void font_stb_free(void *p)
{
    if (p == nullptr)
        return;
    font_stb_block *b = (font_stb_block *)p - 1;
    b->prev->next = b->next;
    b->next->prev = b->prev;
    efree(b);
}

static void font_stb_free_all()
{
    while (font_stb_blocks.next != &font_stb_blocks)
        font_stb_free(font_stb_blocks.next + 1);
}

#define STBTT_malloc(x, u) ((void)(u), font_stb_malloc(x))
#define STBTT_free(x, u) ((void)(u), font_stb_free(x))
#define STBTT_assert(cond)                                                                        \
    (font_stb_charge(FONT_STB_ASSERT), (cond) ? (void)0 : (void)font_stb_assertions++)
#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb_truetype.h>
#pragma GCC diagnostic pop

#include "font_stb_plain.h" // the same on stb's plain path, nothing counted or charged

// stbtt__tesselate_curve's recursion with its expressions, counting the
// points it adds and charging each call (for this pass and stb_truetype's
// two).
static void font_stb_count_curve(int64_t *points, float x0, float y0, float x1, float y1, float x2,
                                 float y2, float objspace_flatness_squared, int n)
{
    font_stb_charge(FONT_STB_CURVE);
    float mx = (x0 + 2 * x1 + x2) / 4;
    float my = (y0 + 2 * y1 + y2) / 4;
    float dx = (x0 + x2) / 2 - mx;
    float dy = (y0 + y2) / 2 - my;
    if (n > 16)
        return;
    if (dx * dx + dy * dy > objspace_flatness_squared) {
        font_stb_count_curve(points, x0, y0, (x0 + x1) / 2.0f, (y0 + y1) / 2.0f, mx, my,
                             objspace_flatness_squared, n + 1);
        font_stb_count_curve(points, mx, my, (x1 + x2) / 2.0f, (y1 + y2) / 2.0f, x2, y2,
                             objspace_flatness_squared, n + 1);
    } else {
        ++*points;
    }
}

// The points stbtt_FlattenCurves makes of these vertices, each curve charged
// as it is counted. A cubic (only in CFF outlines, which the font check
// refuses) is charged the most its recursion can take, 2^18 calls.
static int64_t font_stb_count_points(const stbtt_vertex *v, int num_verts, float flatness_squared)
{
    int64_t points = 0;
    float x = 0, y = 0;
    for (int i = 0; i < num_verts; i++) {
        switch (v[i].type) {
        case STBTT_vmove:
        case STBTT_vline:
            font_stb_charge(FONT_STB_CURVE);
            points++;
            break;
        case STBTT_vcurve:
            font_stb_count_curve(&points, x, y, v[i].cx, v[i].cy, v[i].x, v[i].y, flatness_squared,
                                 0);
            break;
        case STBTT_vcubic:
            font_stb_charge(FONT_STB_CURVE << 18);
            points += 1 << 16;
            break;
        }
        x = v[i].x, y = v[i].y;
    }
    return points;
}

// stbtt__sort_edges (its quicksort, then its insertion sort) on the edges'
// keys alone, y0, which are all its comparisons read: the same comparisons
// in the same order, each charged as it is made. The array has one more
// element than the keys, as stb_truetype's has its sentinel. Where a scan
// ends, or a pass picks its pivot and its side, the branch goes the way the
// keys say, which the processor cannot foresee on keys in no order: each such
// turn is charged as well (in random order it costs several comparisons, and
// it comes about every second comparison; in the sort's quadratic worst case
// the scans are long and turns are few).
static inline bool font_stb_less(float a, float b)
{
    font_stb_charge(FONT_STB_COMPARE);
    return a < b;
}

static void font_stb_count_quicksort(float *p, int n)
{
    while (n > 12) {
        float t;
        int c01, c12, c, m, i, j;
        m = n >> 1;
        font_stb_charge(4 * FONT_STB_TURN); // the pivot's choice and the pass's ends
        c01 = font_stb_less(p[0], p[m]);
        c12 = font_stb_less(p[m], p[n - 1]);
        if (c01 != c12) {
            int z;
            c = font_stb_less(p[0], p[n - 1]);
            z = (c == c12) ? 0 : n - 1;
            t = p[z];
            p[z] = p[m];
            p[m] = t;
        }
        t = p[0];
        p[0] = p[m];
        p[m] = t;
        i = 1;
        j = n - 1;
        for (;;) {
            for (;; ++i)
                if (!font_stb_less(p[i], p[0]))
                    break;
            for (;; --j)
                if (!font_stb_less(p[0], p[j]))
                    break;
            font_stb_charge(2 * FONT_STB_TURN);
            if (i >= j)
                break;
            t = p[i];
            p[i] = p[j];
            p[j] = t;
            ++i;
            --j;
        }
        if (j < (n - i)) {
            font_stb_count_quicksort(p, j);
            p = p + i;
            n = n - i;
        } else {
            font_stb_count_quicksort(p + i, n - i);
            n = j;
        }
    }
}

static void font_stb_count_sort(float *p, int n)
{
    font_stb_count_quicksort(p, n);
    for (int i = 1; i < n; ++i) {
        float t = p[i];
        int j = i;
        font_stb_charge(FONT_STB_TURN);
        while (j > 0) {
            if (!font_stb_less(t, p[j - 1]))
                break;
            p[j] = p[j - 1];
            --j;
        }
        if (i != j)
            p[j] = t;
    }
}

// The edges stbtt__rasterize makes of the flattened windings (x and y
// scaled, y inverted, no shift, one sample a row), charged before it makes
// them: their keys in its order, sorted as it sorts them, and the pixels
// they cross. False, with nothing sorted or charged but the keys' block,
// when the windings hold other than the points counted.
static bool font_stb_charge_edges(const stbtt__point *windings, const int *winding_lengths,
                                  int winding_count, int64_t points, float scale)
{
    int64_t flattened = 0;
    for (int i = 0; i < winding_count; i++)
        flattened += winding_lengths[i];
    bool same = flattened == points;
    float *keys = (float *)STBTT_malloc(sizeof(float) * (size_t)(points + 1), 0);
    int edges = 0;
    double crossed = 0;
    for (int i = 0, m = 0; i < winding_count && same; i++) {
        const stbtt__point *p = windings + m;
        int len = winding_lengths[i];
        m += len;
        for (int k = 0, j = len - 1; k < len; j = k++) {
            if (p[j].y == p[k].y)
                continue;
            int a = p[j].y > p[k].y ? j : k;
            keys[edges++] = (p[a].y * -scale + 0.0f) * 1;
            crossed += fabs((double)(p[j].x * scale) - (double)(p[k].x * scale)) + 1;
        }
    }
    if (same)
        font_stb_count_sort(keys, edges);
    STBTT_free(keys, 0);
    double most = (double)INT64_MAX / 8;
    if (same)
        font_stb_charge(crossed < most ? FONT_STB_CROSSED * (int64_t)crossed + 1 : INT64_MAX / 2);
    return same;
}

// The most units the steps below charge for drawing these vertices (those of
// stbtt_GetGlyphShape, which are charged as they are allocated) into a w x h
// bitmap, computed from the vertices alone: their count, their box and the
// travel of their control polygon. A glyph whose bound fits what is left of
// its budget cannot be given up, so it is drawn on stb_truetype's plain path
// with nothing counted or charged; INT64_MAX when there is no bound (a cubic,
// or a bound past 2^62). Why each weight is bounded:
// - curves: a call of stbtt__tesselate_curve at depth d splits only while its
//   deviation (half its second difference, per axis) passes the flatness;
//   that deviation is the curve's over 4^d, plus the rounding of its points,
//   which are midpoints of shorts (|c| <= 2^15, every sum under 2^17, each
//   rounding under 2^-7 units, at most 17 levels): under 0.25 units per axis.
//   So a curve splitting at no depth >= k (k <= 17, the recursion's own
//   limit) makes at most 2^(k+1) - 1 calls and 2^k points; a line or a move
//   is one call and one point. The points P bound the edges E (one per point
//   at most: each joins a point to the next);
// - allocations: the contour lengths and the points (stbtt_FlattenCurves),
//   the sort keys, the edges and its sentinel, the scanline past 64 columns,
//   and a block of 800 active edges per 800 edges at most;
// - the sort: a quicksort pass over n > 12 keys compares each position at
//   most once in each of its two scans, plus three for its pivot (2n + 2),
//   and makes at most n rounds of two turns, plus four; it leaves two parts
//   of at most n - 1 keys in all, so its passes, at most E of them, cover at
//   most E (E + 1) / 2 keys; the insertion sort compares at most
//   E (E - 1) / 2 times, with a turn a key: 1.5 E^2 + 3 E comparisons and
//   E^2 + 6 E turns in all;
// - the pixels an edge crosses: its horizontal travel plus one, and the
//   flattened outline travels no further than its control polygon (a
//   curve's points lie on it, and a Bezier curve travels no further along
//   an axis than its control points), each contour's closing edge no
//   further than the contour: twice the polygon's travel, plus a pixel an
//   edge for rounding;
// - assertions: three for an edge inserted and removed, and on each
//   scanline an edge is active at most 2 + 12 w (the clipping path, the
//   costliest, three clipped parts of four assertions a pixel; float
//   rounding can send any edge there); an edge is active on at most its
//   vertical travel plus two scanlines (plus one for rounding), and on at
//   most h;
// - the scanlines' own pass, and the set-up of an edge per point, as
//   charged.
//
// INT64_MAX as well once the bound is found to pass limit: every 128
// vertices the sort's part alone is weighed against it, so a glyph far over
// it is not read to its end.
static int64_t font_stb_plain_bound(const stbtt_vertex *v, int num_verts, float scale, int w, int h,
                                    int64_t limit)
{
    const double sort_weight = FONT_STB_COMPARE * 1.5 + FONT_STB_TURN; // per edge squared
    if (limit <= 0)
        return INT64_MAX;
    float objspace_flatness = 0.35f / scale;
    float flatness_squared = objspace_flatness * objspace_flatness;
    const float rounding = 0.25f, f2 = flatness_squared * (1 - 1e-5f);
    int64_t calls = 0, points = 0, travel_x = 0, travel_y = 0, contours = 0;
    int x = 0, y = 0;
    for (int i = 0; i < num_verts; i++) {
        int nx = v[i].x, ny = v[i].y;
        if (v[i].type == STBTT_vcurve) {
            int cx = v[i].cx, cy = v[i].cy;
            float dx = (float)abs(x - 2 * cx + nx) * 0.25f,
                  dy = (float)abs(y - 2 * cy + ny) * 0.25f;
            int k = 0;
            for (; k < 17; k++, dx *= 0.25f, dy *= 0.25f)
                if ((dx + rounding) * (dx + rounding) + (dy + rounding) * (dy + rounding) < f2)
                    break;
            calls += ((int64_t)2 << k) - 1;
            points += (int64_t)1 << k;
            travel_x += abs(cx - x) + abs(nx - cx);
            travel_y += abs(cy - y) + abs(ny - cy);
        } else if (v[i].type == STBTT_vmove || v[i].type == STBTT_vline) {
            contours += v[i].type == STBTT_vmove;
            calls++;
            points++;
            travel_x += abs(nx - x);
            travel_y += abs(ny - y);
        } else {
            return INT64_MAX;
        }
        x = nx, y = ny;
        if ((i & 127) == 127 && sort_weight * (double)points * (double)points > (double)limit)
            return INT64_MAX;
    }
    double edges = (double)points;
    double chunks = (double)((points + 799) / 800);
    double bytes = (double)contours * sizeof(int) + edges * sizeof(stbtt__point) +
                   (points + 1) * sizeof(float) + (edges + 1) * sizeof(stbtt__edge) +
                   (w > 64 ? (2.0 * w + 1) * sizeof(float) : 0) +
                   chunks * (sizeof(stbtt__hheap_chunk) + 800 * sizeof(stbtt__active_edge));
    double allocations = FONT_STB_ALLOC * (5 + chunks) + bytes / 16;
    double crossed = 2 * (double)travel_x * scale + 2 * edges;
    double active = 2 * (double)travel_y * scale + 3 * edges;
    if (active > edges * h)
        active = edges * h;
    double units = FONT_STB_CURVE * (double)calls + FONT_STB_PIXEL * (double)h * ((double)w + 16) +
                   FONT_STB_EDGE * edges + allocations + sort_weight * edges * edges +
                   (FONT_STB_COMPARE * 3 + FONT_STB_TURN * 6) * edges + FONT_STB_CROSSED * crossed +
                   1 + FONT_STB_ASSERT * (3 * edges + active * (2 + 12 * (double)w));
    return units < 0x1p62 ? (int64_t)units + 1 : INT64_MAX;
}

// stbtt_Rasterize(gbm, 0.35f, vertices, num_verts, scale, scale, 0, 0, ix0,
// iy0, 1, userdata), step by step as it makes them, stbtt_FlattenCurves then
// stbtt__rasterize, each charged before it is made. False, with the bitmap
// untouched, when the curves flattened into other than the points counted
// (font_stb_assertions then counts it).
static bool font_stb_rasterize(stbtt__bitmap *gbm, stbtt_vertex *vertices, int num_verts,
                               float scale, int ix0, int iy0, void *userdata)
{
    float objspace_flatness = 0.35f / scale;
    float flatness_squared = objspace_flatness * objspace_flatness;
    int64_t points = font_stb_count_points(vertices, num_verts, flatness_squared);
    // The scanlines' own pass, and the set-up of at most one edge per point.
    font_stb_charge(FONT_STB_PIXEL * (int64_t)gbm->h * ((int64_t)gbm->w + 16));
    font_stb_charge(FONT_STB_EDGE * points);
    int winding_count = 0;
    int *winding_lengths = nullptr;
    stbtt__point *windings = stbtt_FlattenCurves(vertices, num_verts, objspace_flatness,
                                                 &winding_lengths, &winding_count, userdata);
    if (windings == nullptr) {
        // No contour: stb_truetype writes the bitmap only when it rasterises,
        // so it would still hold the glyph drawn before.
        memset(gbm->pixels, 0, (size_t)gbm->w * (size_t)gbm->h);
        return true;
    }
    bool same = font_stb_charge_edges(windings, winding_lengths, winding_count, points, scale);
    font_stb_assertions += !same; // the count did not follow stb_truetype: inconsistent
    if (same)
        stbtt__rasterize(gbm, windings, winding_lengths, winding_count, scale, scale, 0, 0, ix0,
                         iy0, 1, userdata);
    STBTT_free(winding_lengths, userdata);
    STBTT_free(windings, userdata);
    return same;
}


// Draws glyph as stbtt_MakeGlyphBitmapSubpixel does (no shift, scale on both
// axes, its bitmap box's corner at ix0, iy0) into bitmap, w x h with rows w
// apart, within budget units of work; *spent gets the units used. A glyph whose bound
// (font_stb_plain_bound), with its shape's blocks, is at most plain_most and what is left of budget
// is drawn on stb_truetype's plain path, nothing charged, and *spent gets
// that bound instead (a negative plain_most keeps every glyph on the charged
// path). False when it was given up (the bitmap then holds a partial
// drawing) or the outline was found inconsistent: an assertion of
// stb_truetype failed, or the curves flattened into other than the points
// counted (font_stb_assertions then counts it too).
static bool font_stb_draw_at(const stbtt_fontinfo *info, int glyph, float scale, int ix0, int iy0,
                             unsigned char *bitmap, int w, int h, int64_t budget,
                             int64_t plain_most, int64_t *spent)
{
    // Nothing with a destructor lives in this frame: a longjmp may leave it
    // from inside stb_truetype.
    std::jmp_buf given_up;
    font_stb_given = budget;
    font_stb_budget = budget;
    font_stb_drew_plain = false;
    if (setjmp(given_up) != 0) {
        // A charge made before its work gives up without doing it; one made
        // after, at most a bounded step past the budget: budget is what it took.
        font_stb_exit = nullptr;
        font_stb_plain = false; // never set on the charged path, which alone gives up
        font_stb_free_all();
        *spent = font_stb_given;
        font_stb_budget = INT64_MAX;
        return false;
    }
    font_stb_exit = &given_up;

    stbtt_vertex *vertices = nullptr;
    int num_verts = stbtt_GetGlyphShape(info, glyph, &vertices);
    // The box is the caller's (ix0, iy0), but looked up again here, within the
    // budget, so that the glyph is charged the work it always was: its
    // assertions (the glyph's offset) count.
    int box_x0, box_y0;
    stbtt_GetGlyphBitmapBoxSubpixel(info, glyph, scale, scale, 0, 0, &box_x0, &box_y0, 0, 0);
    (void)box_x0;
    (void)box_y0;
    stbtt__bitmap gbm;
    gbm.pixels = bitmap;
    gbm.w = w;
    gbm.h = h;
    gbm.stride = w;
    bool same = true;
    int64_t bound = 0;
    if (gbm.w != 0 && gbm.h != 0) {
        int64_t shaped = font_stb_given - font_stb_budget; // the shape's blocks
        int64_t limit =
            plain_most - shaped < font_stb_budget ? plain_most - shaped : font_stb_budget;
        bound = font_stb_plain_bound(vertices, num_verts, scale, gbm.w, gbm.h, limit);
        font_stb_plain = bound <= limit;
        if (font_stb_plain)
            font_stb_rasterize_plain(&gbm, vertices, num_verts, scale, ix0, iy0,
                                     &font_stb_assertions);
        else
            same = font_stb_rasterize(&gbm, vertices, num_verts, scale, ix0, iy0, info->userdata);
    }
    STBTT_free(vertices, info->userdata);
    font_stb_exit = nullptr;
    if (font_stb_plain)
        font_stb_budget -= bound; // what it may have taken
    font_stb_drew_plain = font_stb_plain;
    font_stb_plain = false;
    *spent = font_stb_given - font_stb_budget;
    font_stb_budget = INT64_MAX;
    return same;
}

// font_stb_draw_at at the glyph's own bitmap box.
static bool font_stb_draw(const stbtt_fontinfo *info, int glyph, float scale, unsigned char *bitmap,
                          int w, int h, int64_t budget, int64_t plain_most, int64_t *spent)
{
    int ix0, iy0;
    stbtt_GetGlyphBitmapBoxSubpixel(info, glyph, scale, scale, 0, 0, &ix0, &iy0, 0, 0);
    return font_stb_draw_at(info, glyph, scale, ix0, iy0, bitmap, w, h, budget, plain_most, spent);
}
