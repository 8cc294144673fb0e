// Glyph fetch on a cache hit, and its parts: cache_search and hm_search, hit
// and miss; nanoseconds per call. The floors are the least work each call has
// to do, written here on the same data:
//   - a fetch hit (and cache_search) is one map probe and one usage mark:
//     inline for cache_search, which is inline; in a function of its own for
//     font_get_glyph_texture, which is a call into the library;
//   - an hm_search whose code sits in, or whose probe ends empty at, its home
//     bucket is one bucket read, inline as hm_search is.
// Each benchmark runs ours and its floors in turns (paired.h).
// Run in a directory holding ./monospace.ttf.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <vector>

#include "cache.h"
#include "font.h"
#include "hash.h"
#include "paired.h"

static font_atlas *atlas;
static hm_ref *map; // a map like the cache's: 512 requested, ASCII 32..126 stored
static font_glyph slots[CACHE_SLOTS];

static std::vector<uint32_t> codes(uint32_t first, uint32_t last)
{
    std::vector<uint32_t> v;
    for (uint32_t c = first; c <= last; c++)
        v.push_back(c);
    return v;
}
static const std::vector<uint32_t> ascii = codes(FONT_ASCII_FIRST, FONT_ASCII_LAST);
// Latin-1 codes hash into the ASCII run and probe past it before missing.
static const std::vector<uint32_t> latin1 = codes(128, 255);
// CJK codes hash all over the table; most miss at their first bucket.
static const std::vector<uint32_t> cjk = codes(0x4e00, 0x4e00 + 1023);

// The required hit: one map probe, then one mark in a usage bitmap.
static uint64_t floor_bitmap[CACHE_SLOTS / 64];
static int32_t floor_cycles;
static const font_glyph *floor_probe_mark(uint32_t code)
{
    hm_entry *e = hm_search(map, code);
    if (e == nullptr)
        return nullptr;
    const font_glyph *g = (const font_glyph *)e->data;
    uint32_t s = (uint32_t)(g - slots);
    floor_cycles = (floor_cycles + 1) % CACHE_MARK_PERIOD;
    if (floor_cycles == 0)
        for (uint64_t &w : floor_bitmap)
            w = 0;
    floor_bitmap[s / 64] |= (uint64_t)1 << (s % 64);
    return g;
}

// The same in a function of its own, as a call into the library is.
__attribute__((noinline)) static const font_glyph *floor_probe_mark_call(uint32_t code)
{
    return floor_probe_mark(code);
}

// One bucket read at the code's home position.
static const hm_entry *floor_bucket(uint32_t code)
{
    const hm_entry *b = &map->bucket[hash(code) & (map->size - 1)];
    return b->code == code ? b : nullptr;
}

// Each a type of its own, so that every call below is direct, as a caller's is.
static const auto fetch = [](uint32_t code) {
    int32_t updated;
    return font_get_glyph_texture(atlas, code, &updated);
};
static const auto search = [](uint32_t code) { return hm_search(map, code); };
static const auto mark = [](uint32_t code) { return cache_search(code); };
static const auto floor_mark = [](uint32_t code) { return floor_probe_mark(code); };
static const auto floor_mark_call = [](uint32_t code) { return floor_probe_mark_call(code); };
static const auto floor_read = [](uint32_t code) { return floor_bucket(code); };

constexpr int batch = 1024;

// A batch of calls of f over the code set, starting where the last one ended.
template <typename F> static variant calls(const char *name, const std::vector<uint32_t> &set, F f)
{
    return {name,
            [&set, f, i = (size_t)0]() mutable {
                for (int k = 0; k < batch; k++) {
                    benchmark::DoNotOptimize(f(set[i]));
                    if (++i == set.size())
                        i = 0;
                }
            },
            {}};
}

static void BM_glyph_fetch_hit(benchmark::State &state)
{
    run_paired(state,
               {calls("font_get_glyph_texture", ascii, fetch), calls("cache_search", ascii, mark),
                calls("floor_probe_mark", ascii, floor_mark),
                calls("floor_probe_mark_call", ascii, floor_mark_call)},
               batch);
}

static void BM_hm_search(benchmark::State &state)
{
    run_paired(state,
               {calls("hit", ascii, search), calls("floor_hit", ascii, floor_read),
                calls("miss_cjk", cjk, search), calls("floor_miss_cjk", cjk, floor_read),
                calls("miss_latin1", latin1, search)},
               batch);
}

BENCHMARK(BM_glyph_fetch_hit);
BENCHMARK(BM_hm_search);

int main(int argc, char **argv)
{
    atlas = font_init();
    if (font_load(atlas, "./monospace.ttf", FONT_PIXEL_HEIGHT) != 0) {
        fprintf(stderr, "fetch_bench: cannot load ./monospace.ttf\n");
        return 1;
    }
    map = hm_create(CACHE_SLOTS);
    for (uint32_t c : ascii) {
        hm_entry e = {c, &slots[c - 32]};
        hm_insert(map, &e);
    }
    for (uint32_t c : cjk)
        if (hm_search(map, c) != nullptr) {
            fprintf(stderr, "fetch_bench: the miss set holds a stored code\n");
            return 1;
        }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    hm_destroy(map);
    font_free(atlas);
    return 0;
}
