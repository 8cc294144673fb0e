// font_load + font_free of the real font and of crafted copies that make the
// loader or stb_truetype work hardest, each under 1 MiB: the largest glyphs
// the checks let through, drawn for every printable ASCII code at load, and
// the composite bombs the checks refuse. Milliseconds per load; the peak
// memory of one case is measured with
//   /usr/bin/time -v font_load_bench --benchmark_filter=NAME
// Run in a directory holding ./monospace.ttf.
#include <benchmark/benchmark.h>
#include <stb_truetype.h>
#include <string>

#include "files.h"
#include "font.h"
#include "font_craft.h"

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

// Refused: 16,380 points zigzagging across 32,000 units, then one composite
// of it for every ASCII glyph (the largest simple glyph a composite may hold),
// at the real line height and at 2 units; 256 copies of a 62-point zigzag
// (the most components and vertices at once).
static const bytes wide_zigzag = zigzag(16380, 32000);

BENCHMARK_CAPTURE(load, real, real, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load, ascii_zigzag_16380, every_ascii(wide_zigzag, copies(1)), -1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load, ascii_zigzag_16380_line_2,
                  line_height_two(every_ascii(wide_zigzag, copies(1))), -1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load, ascii_256_of_64, every_ascii(zigzag(62, 32000), copies(256)), -1)
    ->Unit(benchmark::kMillisecond);
// Just inside the limits: five glyphs of 48,500 segments each, '~' and four
// composites of it (at the real line height, and at 2 units with a 32-unit
// zigzag), and 94 of 1,940.
BENCHMARK_CAPTURE(load, limit_5_glyphs, ascii(zigzag(2000, 32000), copies(1), 4), 0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load, limit_5_glyphs_line_2,
                  line_height_two(ascii(zigzag(2000, 32), copies(1), 4)), 0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load, limit_all_glyphs, every_ascii(zigzag(80, 32000), copies(1)), 0)
    ->Unit(benchmark::kMillisecond);
// Refused by the walk's bound: glyphs 100 to 1,999 made 65,000-point
// contours of 520 bytes each (123 million points in all, 1 MB).
static bytes dense_glyphs()
{
    std::map<uint32_t, bytes> out;
    for (uint32_t g = 100; g < 2000; g++)
        out[g] = dense_points(65000);
    return with_outlines(real, out);
}
BENCHMARK_CAPTURE(load, dense_1900, dense_glyphs(), -1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load, bomb_64000,
                  with_outlines(real,
                                {{glyph_of('#'),
                                  composite_outline(std::vector<uint32_t>(64000, glyph_of('A')), 0,
                                                    0, 1000, 1000)}}),
                  -1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
