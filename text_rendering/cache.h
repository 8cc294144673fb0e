// Glyph cache: 512 slots of glyph records found by codepoint.
//
// Each hit and insertion marks its slot as used; every 256th mark
// (CACHE_MARK_PERIOD) clears all marks first. A new glyph takes the lowest slot whose mark is
// clear, so a glyph used since the last clear is never overwritten. Slot s is also cell s of the
// atlas (font_slot_cell in font.h). The state is process-wide: one cache serves the one atlas.
#pragma once

#include <cstdint>

#include "font_cell.h"
#include "font_glyph.h"
#include "hash.h"

constexpr uint32_t CACHE_SLOTS = 512;

// Every CACHE_MARK_PERIOD-th mark clears all marks first.
constexpr int32_t CACHE_MARK_PERIOD = 256;

static_assert(CACHE_SLOTS == FONT_ATLAS_COLUMNS * FONT_ATLAS_ROWS, "one slot for each atlas cell");

void cache_init();
void cache_destroy();

// The cache's state, here so that a hit is answered inline; only the
// functions below change it.
struct glyph_cache {
    hm_ref *map;                  // codepoint to slot record
    font_glyph slot[CACHE_SLOTS]; // the records, slot s for atlas cell s
    font_cell_bits mark;
    int32_t cycles; // marks made since the last clear, modulo CACHE_MARK_PERIOD
};
extern glyph_cache cache_state;

// Marks slot x as used; every CACHE_MARK_PERIOD-th mark clears all marks
// first. At most CACHE_MARK_PERIOD (half the slots) marks stand at once, so a
// clear slot always exists.
inline void cache_mark(uint32_t x)
{
    cache_state.cycles = (cache_state.cycles + 1) % CACHE_MARK_PERIOD;
    if (cache_state.cycles == 0)
        cache_state.mark = font_cell_bits{};
    font_cell_bits_set(&cache_state.mark, x);
}

// The slot of a record the cache handed out.
inline uint32_t cache_slot_of(const font_glyph *g)
{
    return (uint32_t)(g - cache_state.slot);
}

// The record mapped to code (and its slot marked), or null on a miss.
inline const font_glyph *cache_search(uint32_t code)
{
    if (cache_state.map == nullptr)
        return nullptr;
    const hm_entry *e = hm_search(cache_state.map, code);
    if (e == nullptr)
        return nullptr;
    font_glyph *g = (font_glyph *)e->data;
    // The map keeps the entry of a codepoint whose slot went to another glyph;
    // that codepoint must miss so it is rasterised again.
    if (g->codepoint != code)
        return nullptr;
    cache_mark(cache_slot_of(g));
    return g;
}

// The lowest slot whose mark is clear.
uint32_t cache_get();

// Copies g into slot x and maps its codepoint there; null when x is marked.
const font_glyph *cache_insert(const font_glyph *g, uint32_t x);

// Whether slot x has been marked since the last clear.
bool cache_is_marked(uint32_t x);
