// Sequences of glyph fetches of arbitrary codepoints (4 bytes each, any
// 32-bit value but 0) through font_get_glyph_texture on the real font, loaded
// once. After every fetch the record must be for the codepoint asked and lie
// in its cell, at most 256 marks may be set, and hits, misses, slots and marks
// must agree with a model of the cache's documented replacement rule.
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "cache.h"
#include "font.h"
#include "fuzz_util.h"

static font_atlas *atlas;

// The model: which codepoint each slot holds, the record handed out for it,
// the usage marks and the count of marks modulo 256. The cache's state lives
// for the whole process, so the model does too.
struct slot_model {
    uint32_t owner; // 0 when no glyph was ever put there
    bool known;     // whether record has been seen yet
    font_glyph record;
};
static slot_model slots[CACHE_SLOTS];
static bool marks[CACHE_SLOTS];
static uint32_t cycles;
static std::unordered_map<uint32_t, uint32_t> slot_of; // codepoint to its last slot

// The map only grows; reloading the font starts a new one. Reloading every
// 2^16 misses keeps it far from crowding its 2^22 buckets, and exercises
// the release and reload of the font and its cache in one process.
static constexpr uint64_t max_misses_per_load = 1u << 16;
static uint64_t misses_since_load;

static void model_mark(uint32_t s)
{
    cycles = (cycles + 1) % CACHE_MARK_PERIOD;
    if (cycles == 0)
        memset(marks, 0, sizeof marks);
    marks[s] = true;
}

// Returns whether the model expects a hit, and the slot it expects.
static bool model_fetch(uint32_t code, uint32_t *slot)
{
    auto it = slot_of.find(code);
    if (it != slot_of.end() && slots[it->second].owner == code) {
        *slot = it->second;
        model_mark(*slot);
        return true;
    }
    uint32_t s = 0;
    while (s < CACHE_SLOTS && marks[s])
        s++;
    FUZZ_CHECK(s < CACHE_SLOTS);
    model_mark(s);
    slots[s].owner = code;
    slots[s].known = false;
    slot_of[code] = s;
    *slot = s;
    return false;
}

static void check_marks()
{
    uint32_t set = 0;
    for (uint32_t s = 0; s < CACHE_SLOTS; s++) {
        FUZZ_CHECK(cache_is_marked(s) == marks[s]);
        set += marks[s];
    }
    FUZZ_CHECK(set <= 256);
}

static void load_font()
{
    atlas = font_init();
    if (font_load(atlas, (fuzz_run_dir + "/monospace.ttf").c_str(), FONT_PIXEL_HEIGHT) != 0) {
        fprintf(stderr, "cannot load the font\n");
        exit(1);
    }
    // The load starts a new, empty map and preloads printable ASCII.
    slot_of.clear();
    for (uint32_t code = FONT_ASCII_FIRST; code <= FONT_ASCII_LAST; code++) {
        uint32_t s;
        model_fetch(code, &s);
    }
    check_marks();
    misses_since_load = 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    load_font();
    // A second load after a release must work with the cache state left behind.
    font_free(atlas);
    load_font();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (size_t i = 0; i + 4 <= size; i += 4) {
        const uint32_t cell_w = atlas->glyph_max_w, cell_h = atlas->glyph_max_h;
        uint32_t code;
        memcpy(&code, data + i, 4);
        if (code == 0)
            continue;

        uint32_t want_slot;
        bool want_hit = model_fetch(code, &want_slot);
        int32_t updated = -1;
        const font_glyph *g = font_get_glyph_texture(atlas, code, &updated);

        FUZZ_CHECK(g != nullptr);
        FUZZ_CHECK(g->codepoint == code);
        FUZZ_CHECK(updated == (want_hit ? 0 : 1));
        // The cell origin of a slot, inside the atlas, and the bitmap inside the cell.
        FUZZ_CHECK(g->u % cell_w == 0 && g->v % cell_h == 0);
        FUZZ_CHECK(g->u + cell_w <= atlas->width && g->v + cell_h <= atlas->height);
        FUZZ_CHECK(g->w <= cell_w && g->h <= cell_h);
        uint32_t slot = g->v / cell_h * (CACHE_SLOTS / 4) + g->u / cell_w;
        FUZZ_CHECK(slot == want_slot);
        // A hit hands out the record the miss made, unchanged.
        slot_model &m = slots[slot];
        if (m.known)
            FUZZ_CHECK(memcmp(&m.record, g, sizeof *g) == 0);
        m.record = *g;
        m.known = true;
        check_marks();

        if (updated != 0 && ++misses_since_load >= max_misses_per_load) {
            font_free(atlas);
            load_font();
        }
    }
    return 0;
}
