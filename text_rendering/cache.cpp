/*
 * Hands out glyph slots and fills them: after cache_init, a caller takes a slot from cache_get and
 * passes it to cache_insert, which refuses it if marked meanwhile.
 */
#include "cache.h"

glyph_cache cache_state;

bool cache_is_marked(uint32_t x)
{
    return x < CACHE_SLOTS && font_cell_bits_test(&cache_state.mark, x);
}

void cache_init()
{
    cache_state.map = hm_create(CACHE_SLOTS);
}

void cache_destroy()
{
    hm_destroy(cache_state.map);
    cache_state.map = nullptr; // a second destroy finds nothing to release
}

uint32_t cache_get()
{
    // The lowest clear bit, a word of marks at a time.
    for (uint32_t w = 0; w < CACHE_SLOTS / 64; w++) {
        uint64_t clear = ~cache_state.mark.word[w];
        // __builtin_ctzll is undefined for 0, so full words are skipped; word 1 ending in binary
        // 0111 gives 64 + 3 = 67.
        if (clear != 0)
            return w * 64 + (uint32_t)__builtin_ctzll(clear);
    }
    return CACHE_SLOTS;
}

const font_glyph *cache_insert(const font_glyph *g, uint32_t x)
{
    if (x >= CACHE_SLOTS || cache_is_marked(x) || cache_state.map == nullptr)
        return nullptr;
    cache_mark(x);
    cache_state.slot[x] = *g;
    // The entry points into the slot array, so entries of codepoints that held this slot earlier
    // now lead to the new record.
    hm_entry entry = {g->codepoint, &cache_state.slot[x]};
    if (hm_insert(cache_state.map, &entry) == nullptr)
        return nullptr;
    return &cache_state.slot[x];
}
