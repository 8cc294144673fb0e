// font_load + font_free of the real font and of crafted copies that make the
// loader or stb_truetype work hardest, each under 2 MiB: heavy glyphs drawn
// for every printable ASCII code at load (each within the glyph's work
// budget, all within the preload's), and glyphs given up over it or kept
// from stb_truetype by the check (composite bombs, columns of edges across
// the cell). Then one glyph drawn on demand, each beside the load of the
// same font without it (its floor): the largest glyph of each kind drawn
// within the budget, and the crafted cases with the bound in force and
// lifted. Milliseconds of processor time per load; the peak
// memory of one case is measured with
//   /usr/bin/time -v font_load_bench --benchmark_filter=NAME
// Run in a directory holding ./monospace.ttf.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stb_truetype.h>
#include <string>

#include "files.h"
#include "font.h"
#include "font_check.h"
#include "font_craft.h"
#include "font_draw.h"
#include "util.h"

namespace {

bytes read_font(const char *path)
{
    bytes d;
    read_file_into(path, d);
    return d;
}

const bytes real = read_font(font_file);

uint32_t glyph_of(uint32_t code)
{
    stbtt_fontinfo info;
    stbtt_InitFont(&info, real.data(), 0);
    return (uint32_t)stbtt_FindGlyphIndex(&info, (int)code);
}

// The first `count` printable ASCII glyphs from '!' on replaced by `top`,
// which is made of copies of a `part` placed in the glyph of '~'; all other
// outlines emptied (the composites of the real font would exceed the limits
// over these parts).
bytes ascii(const bytes &part, const bytes &top, uint32_t count)
{
    std::map<uint32_t, bytes> out = {{glyph_of('~'), part}};
    std::vector<uint32_t> kept = {0, glyph_of('~')};
    for (uint32_t c = 33; c < 33 + count && c < 126; c++) {
        kept.push_back(glyph_of(c));
        out[glyph_of(c)] = top;
    }
    return keep_only(with_outlines(real, out), kept);
}

bytes every_ascii(const bytes &part, const bytes &top)
{
    return ascii(part, top, 93);
}

bytes copies(size_t n)
{
    return composite_outline(std::vector<uint32_t>(n, glyph_of('~')), -16000, -16000, 16000, 16000);
}

// A crafted font written to a temporary directory, removed with it; path is
// empty when it could not be written.
struct crafted_file {
    std::string dir, path;
    explicit crafted_file(const bytes &font, const char *name) : dir(make_temp_dir_in("/tmp", name))
    {
        if (!dir.empty() && write_file(dir + "/font.ttf", font.data(), font.size()))
            path = dir + "/font.ttf";
    }
    ~crafted_file()
    {
        if (!dir.empty())
            remove_tree(dir);
    }
};

// A new atlas with the font loaded, or null (the benchmark told why) when it
// is refused.
font_atlas *load_or_skip(benchmark::State &state, const std::string &path)
{
    font_atlas *a = font_init();
    if (font_load(a, path.c_str(), 20) == 0)
        return a;
    state.SkipWithError("refused");
    font_free(a);
    return nullptr;
}

void load(benchmark::State &state, const bytes &font, int expected)
{
    std::string dir = make_temp_dir_in("/tmp", "tr_font_load");
    if (dir.empty()) {
        state.SkipWithError("mkdtemp");
        return;
    }
    std::string path = dir + "/font.ttf";
    if (!write_file(path, font.data(), font.size())) {
        state.SkipWithError("cannot write the font");
        remove_tree(dir);
        return;
    }
    for (auto _ : state) {
        font_atlas *a = font_init();
        int r = font_load(a, path.c_str(), 20);
        font_free(a);
        if (r != expected) {
            state.SkipWithError(r == 0 ? "loaded, expected a refusal" : "refused");
            break;
        }
    }
    state.counters["KiB"] = (double)font.size() / 1024;
    remove_tree(dir);
}

} // namespace

// Given up: 16,380 points zigzagging across 32,000 units, then one composite
// of it for every ASCII glyph (the largest simple glyph a composite may hold),
// at the real line height and at 2 units; 256 copies of a 62-point zigzag
// (the most components and vertices at once).
static const bytes wide_zigzag = zigzag(16380, 32000);

BENCHMARK_CAPTURE(load, real, real, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load, ascii_zigzag_16380, every_ascii(wide_zigzag, copies(1)), 0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load, ascii_zigzag_16380_line_2,
                  line_height_two(every_ascii(wide_zigzag, copies(1))), 0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load, ascii_256_of_64, every_ascii(zigzag(62, 32000), copies(256)), 0)
    ->Unit(benchmark::kMillisecond);
// Five glyphs of 48,500 segments each, '~' and four
// composites of it (at the real line height, and at 2 units with a 32-unit
// zigzag), and 94 of 1,940.
BENCHMARK_CAPTURE(load, limit_5_glyphs, ascii(zigzag(2000, 32000), copies(1), 4), 0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load, limit_5_glyphs_line_2,
                  line_height_two(ascii(zigzag(2000, 32), copies(1), 4)), 0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load, limit_all_glyphs, every_ascii(zigzag(80, 32000), copies(1)), 0)
    ->Unit(benchmark::kMillisecond);
// Past the walk's bound: glyphs 100 to 1,999 made 65,000-point
// contours of 520 bytes each (123 million points in all, 1 MB).
static bytes dense_glyphs()
{
    std::map<uint32_t, bytes> out;
    for (uint32_t g = 100; g < 2000; g++)
        out[g] = dense_points(65000);
    return with_outlines(real, out);
}
BENCHMARK_CAPTURE(load, dense_1900, dense_glyphs(), 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load, bomb_64000,
                  with_outlines(real,
                                {{glyph_of('#'),
                                  composite_outline(std::vector<uint32_t>(64000, glyph_of('A')), 0,
                                                    0, 1000, 1000)}}),
                  0)
    ->Unit(benchmark::kMillisecond);

// Columns of edges from the bottom to the top of a 125 x 159 pixel cell
// (font box (0, -4000)-(15000, 15000)): every edge spans every scanline.
static const bytes big_cell = with_font_box(real, 0, -4000, 15000, 15000);
static const craft_box big_box = {0, -4000, 15000, 15000};

static bytes columns(std::initializer_list<uint32_t> codes, const bytes &column)
{
    std::map<uint32_t, bytes> out;
    for (uint32_t c : codes)
        out[glyph_of(c)] = column;
    return with_outlines(big_cell, out);
}

// Given up (drawn empty): four 62,000-point columns left of
// the cell, which took 10.7 s each on the clipping path, and inside it.
BENCHMARK_CAPTURE(load, columns_clipped_62000,
                  columns({'#', '%', '&', '@'},
                          zigzag_column(62000, -20000, -10000, -4000, 15000, big_box)),
                  0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load, columns_inside_62000,
                  columns({'#', '%', '&', '@'},
                          zigzag_column(62000, 1000, 14000, -4000, 15000, big_box)),
                  0)
    ->Unit(benchmark::kMillisecond);

// The font check alone, on the real font and on the file whose walk is
// longest: it reads every glyph of the file.
static void check(benchmark::State &state, const bytes &font)
{
    for (auto _ : state) {
        font_checked c;
        bool ok = font_check(font.data(), (int32_t)font.size(), 20, &c);
        // What the load asks of it: the printable ASCII glyphs, each checked
        // at its first query; the rest wait for their first fetch.
        for (uint32_t code = 32; ok && code <= 126; code++)
            ok = font_check_drawable(&c, font_check_glyph_index(&c, font.data(), code)) || ok;
        font_check_free(&c);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK_CAPTURE(check, real, real)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(check, dense_1900, dense_glyphs())->Unit(benchmark::kMillisecond);

// The kinds of glyph the work budget counts differently, each made of n
// points, placed at U+00E9.
struct glyph_kind {
    const bytes *base;
    bytes (*outline)(int n);
};

static const glyph_kind kinds[] = {
    // Lines across the cell, inside it.
    {&big_cell, [](int n) { return zigzag_column(n, 1000, 14000, -4000, 15000, big_box); }},
    // Lines across the cell, left of it: the clipping path.
    {&big_cell, [](int n) { return zigzag_column(n, -20000, -10000, -4000, 15000, big_box); }},
    // Curves across the cell.
    {&big_cell, [](int n) { return zigzag_column(n, 1000, 14000, -4000, 15000, big_box, true); }},
    // Lines above the cell and left of it: each visited once, clipped.
    {&big_cell,
     [](int n) {
         return zigzag_column(n, -20000, -10000, 16000, 16500, {0, -4000, 15000, 14000});
     }},
    // Short flat curves in the real font's small cell: segments, not spans.
    {&real,
     [](int n) {
         return zigzag_column(n, 0, 1000, 0, 30, {0, 0, 1000, 1500}, true);
     }},
};

static bytes glyph_font(const glyph_kind &k, int n)
{
    return with_outlines(*k.base, {{glyph_of(0xE9), k.outline(n)}});
}

// Whether U+00E9 of the font draws within the glyph's work budget, and the
// units of work it took.
static bool drawn_within(const bytes &font, int64_t *units)
{
    std::string dir = make_temp_dir_in("/tmp", "tr_font_units");
    std::string path = dir + "/font.ttf";
    bool drawn = false;
    *units = 0;
    if (!dir.empty() && write_file(path, font.data(), font.size())) {
        font_atlas *a = font_init();
        if (font_load(a, path.c_str(), 20) == 0) {
            font_stats before = font_get_stats(a);
            const font_glyph *g = font_get_glyph_texture(a, 0xE9, nullptr);
            font_stats after = font_get_stats(a);
            drawn = g != nullptr && g->w * g->h != 0 && after.over_budget == before.over_budget;
            *units = after.most_work;
        }
        font_free(a);
    }
    remove_tree(dir);
    return drawn;
}

// The most points of this kind drawn within the glyph's budget.
static int largest_drawn(const glyph_kind &k)
{
    int lo = 2, hi = 65000;
    while (lo < hi) {
        int mid = lo + (hi - lo + 1) / 2;
        int64_t units;
        if (drawn_within(glyph_font(k, mid), &units))
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

// Each iteration: font_load, then (unless floor) the fetch of every code,
// each of which must be drawn, and font_free; the codes' cost is the
// difference from the floor.
static void draw_codes(benchmark::State &state, const bytes &font, const char *name,
                       const std::vector<uint32_t> &codes, bool floor)
{
    crafted_file file(font, name);
    if (file.path.empty()) {
        state.SkipWithError("cannot write the font");
        return;
    }
    for (auto _ : state) {
        font_atlas *a = load_or_skip(state, file.path);
        if (a == nullptr)
            break;
        for (size_t i = 0; !floor && i < codes.size(); i++) {
            const font_glyph *g = font_get_glyph_texture(a, codes[i], nullptr);
            if (g == nullptr || g->w * g->h == 0) {
                state.SkipWithError("drawn empty");
                break;
            }
        }
        font_free(a);
    }
}

// The largest glyph of a kind drawn within the budget, as U+00E9.
static void glyph(benchmark::State &state, size_t kind, bool floor)
{
    int n = largest_drawn(kinds[kind]);
    bytes font = glyph_font(kinds[kind], n);
    draw_codes(state, font, "tr_font_glyph", {0xE9}, floor);
    int64_t units;
    drawn_within(font, &units);
    state.counters["points"] = n;
    state.counters["units_M"] = (double)units / 1e6;
}

BENCHMARK_CAPTURE(glyph, inside_floor, 0, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(glyph, inside, 0, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(glyph, clipped_floor, 1, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(glyph, clipped, 1, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(glyph, curves_floor, 2, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(glyph, curves, 2, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(glyph, above_floor, 3, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(glyph, above, 3, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(glyph, flat_curves_floor, 4, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(glyph, flat_curves, 4, false)->Unit(benchmark::kMillisecond);

// A heavy load: seven glyphs of printable ASCII as large as the glyph
// budget draws (inside columns), within the preload's.
static bytes heaviest_preload()
{
    bytes column = kinds[0].outline(largest_drawn(kinds[0]));
    std::map<uint32_t, bytes> out;
    for (uint32_t c : {'#', '$', '%', '&', '(', ')', '*'})
        out[glyph_of(c)] = column;
    return with_outlines(big_cell, out);
}
BENCHMARK_CAPTURE(load, preload_7_columns, heaviest_preload(), 0)->Unit(benchmark::kMillisecond);

// Both at once in 2 MiB: seven printable ASCII glyphs on the clipping path
// as large as the glyph budget draws, and glyphs from index 200 on made
// 65,000-point contours padded until the file is nearly 2 MiB (1.8), for
// the walk to read.
static bytes worst_2mib()
{
    bytes column = kinds[1].outline(largest_drawn(kinds[1]));
    std::map<uint32_t, bytes> out;
    for (uint32_t c : {'#', '$', '%', '&', '(', ')', '*'})
        out[glyph_of(c)] = column;
    bytes font = with_outlines(big_cell, out);
    // Each padded to share the room left: the walk may read one point per
    // byte of glyf.
    bytes dense = dense_points(65000);
    dense.resize(((2u << 20) - font.size()) / 2800 & ~(size_t)3);
    for (uint32_t g = 200; g < 3000; g++)
        out[g] = dense;
    return with_outlines(big_cell, out);
}
BENCHMARK_CAPTURE(load, worst_2mib, worst_2mib(), 0)->Unit(benchmark::kMillisecond);

// The cases the former cost estimate missed, and outlines as tracing
// programs make them: each glyph fetched on demand at U+00E9 (after the
// load, its floor), with the bound in force and lifted; and whole loads of
// ten such glyphs in printable ASCII, and of traced printable ASCII.
static const bytes line_3923 = with_line(real, 3440, -483);
static bytes at_e(const bytes &font, const bytes &outline)
{
    return with_outlines(font, {{glyph_of(0xE9), outline}});
}
static bytes in_ascii(const bytes &outline)
{
    std::map<uint32_t, bytes> out;
    for (const char *c = "#$%&()*+,<"; *c != 0; c++)
        out[glyph_of((unsigned char)*c)] = outline;
    return with_outlines(real, out);
}
static bytes traced_ascii(int pieces)
{
    std::vector<bytes> outlines = glyph_outlines(real);
    std::map<uint32_t, bytes> out;
    for (uint32_t code = 32; code <= 126; code++)
        out[glyph_of(code)] = traced_outline(outlines.at(glyph_of(code)), pieces);
    return with_outlines(real, out);
}
static const bytes edges_above = zigzag_column(5100, 0, 1200, 1600, 1900, {0, -400, 1200, 1000});
static const bytes flatness_curves = curves_across(620, 17575, -37, 8751, {0, -400, 1200, 1500});
static const bytes flatness_above = curves_across(620, 17575, 2100, 10888, {0, -400, 1200, 1500});
static const bytes sort_adversary = descending_contour(8000, 200, 1000, 16000, -16000);
static bytes traced_glyphs()
{
    std::vector<bytes> outlines = glyph_outlines(real);
    return with_outlines(real,
                         {{glyph_of(0x263A), traced_outline(outlines.at(glyph_of(0x263A)), 210)},
                          {glyph_of(0x2603), traced_outline(outlines.at(glyph_of(0x2603)), 31)}});
}

// font_load, then (mode 1: with the bound, 2: lifted) the fetch of code,
// and font_free.
static void fetch(benchmark::State &state, const bytes &font, uint32_t code, int mode)
{
    crafted_file file(font, "tr_font_fetch");
    if (file.path.empty()) {
        state.SkipWithError("cannot write the font");
        return;
    }
    if (mode == 2)
        font_set_work_budget(INT64_MAX / 4, INT64_MAX / 4);
    font_stats stats = {};
    for (auto _ : state) {
        font_atlas *a = load_or_skip(state, file.path);
        if (a == nullptr)
            break;
        font_stats before = font_get_stats(a);
        if (mode != 0)
            font_get_glyph_texture(a, code, nullptr);
        stats = font_get_stats(a);
        stats.over_budget -= before.over_budget;
        font_free(a);
    }
    font_set_work_budget(FONT_GLYPH_WORK, FONT_PRELOAD_WORK);
    state.counters["given_up"] = stats.over_budget;
    state.counters["units_M"] = (double)stats.most_work / 1e6;
}

#define FETCH(name, font, code)                                                                    \
    BENCHMARK_CAPTURE(fetch, name##_floor, font, code, 0)->Unit(benchmark::kMillisecond);          \
    BENCHMARK_CAPTURE(fetch, name, font, code, 1)->Unit(benchmark::kMillisecond);                  \
    BENCHMARK_CAPTURE(fetch, name##_lifted, font, code, 2)->Unit(benchmark::kMillisecond)
FETCH(edges_above_5100, at_e(real, edges_above), 0xE9);
FETCH(flatness_620, at_e(line_3923, flatness_curves), 0xE9);
FETCH(flatness_above_620, at_e(line_3923, flatness_above), 0xE9);
FETCH(sort_8000, at_e(real, sort_adversary), 0xE9);
FETCH(traced_263A, traced_glyphs(), 0x263A);
FETCH(traced_2603, traced_glyphs(), 0x2603);

BENCHMARK_CAPTURE(load, ten_edges_above, in_ascii(edges_above), 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load, ten_sort_8000, in_ascii(sort_adversary), 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load, traced_100, traced_ascii(100), 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load, traced_150, traced_ascii(150), 0)->Unit(benchmark::kMillisecond);

// Twenty glyphs outside printable ASCII, each the largest of a kind drawn
// within the glyph budget (of the kinds that take longest a unit: edges on
// the clipping path, curves across the cell), fetched in one string after
// the load, beside the load alone.
static void twenty(benchmark::State &state, size_t kind, bool floor)
{
    bytes column = kinds[kind].outline(largest_drawn(kinds[kind]));
    std::map<uint32_t, bytes> out;
    std::vector<uint32_t> codes;
    for (uint32_t c = 0xC0; c < 0xC0 + 20; c++) {
        out[glyph_of(c)] = column;
        codes.push_back(c);
    }
    bytes font = with_outlines(big_cell, out);
    draw_codes(state, font, "tr_font_twenty", codes, floor);
}
BENCHMARK_CAPTURE(twenty, clipped_floor, 1, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(twenty, clipped, 1, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(twenty, curves_floor, 2, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(twenty, curves, 2, false)->Unit(benchmark::kMillisecond);

// A large font (TR_BIG_FONT, such as TW-Sung-Ext-B of fonts-cns11643-sung,
// 67 MB, unpacked from its package) loaded, beside reading its file alone
// as the load reads it (dump_file).
static void big_font(benchmark::State &state, bool floor)
{
    const char *path = getenv("TR_BIG_FONT");
    if (path == nullptr) {
        state.SkipWithError("TR_BIG_FONT not set");
        return;
    }
    for (auto _ : state) {
        if (floor) {
            char *file = nullptr;
            int32_t size = 0;
            dump_file(path, &file, &size);
            benchmark::DoNotOptimize(file);
            efree(file);
            continue;
        }
        font_atlas *a = font_init();
        int r = font_load(a, path, 20);
        font_free(a);
        if (r != 0) {
            state.SkipWithError("refused");
            break;
        }
    }
}
BENCHMARK_CAPTURE(big_font, read, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(big_font, load, false)->Unit(benchmark::kMillisecond);

// The preload's rasterising: printable ASCII of ./monospace.ttf at the
// demo's size drawn as the load draws it (font_draw within the glyph's and
// the preload's budgets, into a scratch bitmap of the cell), beside its
// floor, libstb's stbtt_MakeGlyphBitmapSubpixel on the same glyphs into the
// same bitmap (the same bytes, checked first). The two run in turns inside
// each iteration, the first of them alternating; each is timed by the
// thread's processor clock, and the counters ours_ns and stb_ns are the
// processor time of all 95 glyphs.
static double thread_cpu_ns()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

static void BM_preload_rasterising(benchmark::State &state)
{
    font_checked check;
    font_opened f;
    if (!font_open(&check, real.data(), (int32_t)real.size(), FONT_PIXEL_HEIGHT, &f)) {
        state.SkipWithError("refused");
        return;
    }
    stbtt_fontinfo info;
    stbtt_InitFont(&info, real.data(), 0);
    const int w = f.cell.max_w, h = f.cell.max_h;
    std::vector<uint32_t> glyphs;
    for (uint32_t code = FONT_ASCII_FIRST; code <= FONT_ASCII_LAST; code++) {
        font_lookup l = font_look_up(&check, real.data(), code);
        if (l.drawable)
            glyphs.push_back(l.index);
    }
    std::vector<unsigned char> ours((size_t)w * h), stb((size_t)w * h);
    auto draw_ours = [&](uint32_t g) {
        int64_t left = FONT_PRELOAD_WORK;
        bool over = false;
        return font_draw(f.stb, g, f.scale, ours.data(), w, h, FONT_GLYPH_WORK, true, &left, &over);
    };
    auto draw_stb = [&](uint32_t g) {
        stbtt_MakeGlyphBitmapSubpixel(&info, stb.data(), w, h, w, f.scale, f.scale, 0, 0, (int)g);
    };
    for (uint32_t g : glyphs) {
        font_drawing d = draw_ours(g);
        draw_stb(g);
        if (d.end != FONT_DRAWN || memcmp(ours.data(), stb.data(), ours.size()) != 0) {
            state.SkipWithError("a glyph differs from stb_truetype's");
            font_check_free(&check);
            font_close(&f);
            return;
        }
    }
    double ours_ns = 0, stb_ns = 0;
    bool ours_first = true;
    for (auto _ : state) {
        for (int k = 0; k < 2; k++) {
            bool is_ours = (k == 0) == ours_first;
            double t0 = thread_cpu_ns();
            if (is_ours) {
                int64_t left = FONT_PRELOAD_WORK;
                bool over = false;
                for (uint32_t g : glyphs)
                    font_draw(f.stb, g, f.scale, ours.data(), w, h, FONT_GLYPH_WORK, true, &left,
                              &over);
            } else {
                for (uint32_t g : glyphs)
                    draw_stb(g);
            }
            double t = thread_cpu_ns() - t0;
            (is_ours ? ours_ns : stb_ns) += t;
        }
        ours_first = !ours_first;
        benchmark::DoNotOptimize(ours.data());
        benchmark::DoNotOptimize(stb.data());
    }
    state.counters["ours_ns"] = ours_ns / (double)state.iterations();
    state.counters["stb_ns"] = stb_ns / (double)state.iterations();
    state.counters["glyphs"] = (double)glyphs.size();
    font_check_free(&check);
    font_close(&f);
}
BENCHMARK(BM_preload_rasterising)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
