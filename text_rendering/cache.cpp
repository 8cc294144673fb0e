#include "cache.h"

#include "hash.h"

static hm_ref *hash_table;
static font_glyph cache_array[CACHE_SLOTS];
static uint64_t bitmap[CACHE_SLOTS / 64];
static int32_t cycles;

// Inlined: every cache hit makes one mark.
__attribute__((always_inline)) static inline void set_bit(uint32_t x)
{
    cycles = (cycles + 1) % 256;
    // At most 256 marks stand at once, so a clear slot always exists.
    if (cycles == 0)
        for (uint64_t &word : bitmap)
            word = 0;
    bitmap[x / 64] |= (uint64_t)1 << (x % 64);
}

bool cache_is_marked(uint32_t x)
{
    return x < CACHE_SLOTS && (bitmap[x / 64] >> (x % 64) & 1) != 0;
}

void cache_init()
{
    hash_table = hm_create(CACHE_SLOTS);
}

void cache_destroy()
{
    hm_destroy(hash_table);
    hash_table = nullptr; // a second destroy finds nothing to release
}

const font_glyph *cache_search(uint32_t code)
{
    if (hash_table == nullptr)
        return nullptr;
    hm_entry *e = hm_search(hash_table, code);
    if (e == nullptr)
        return nullptr;
    font_glyph *g = (font_glyph *)e->data;
    // The map keeps the entry of a codepoint whose slot went to another glyph;
    // that codepoint must miss so it is rasterised again.
    if (g->codepoint != code)
        return nullptr;
    set_bit((uint32_t)(g - cache_array));
    return g;
}

uint32_t cache_get()
{
    uint32_t x = 0;
    while (x < CACHE_SLOTS && cache_is_marked(x))
        x++;
    return x;
}

const font_glyph *cache_insert(const font_glyph *g, uint32_t x)
{
    if (x >= CACHE_SLOTS || cache_is_marked(x) || hash_table == nullptr)
        return nullptr;
    set_bit(x);
    cache_array[x] = *g;
    hm_entry entry = {g->codepoint, &cache_array[x]};
    if (hm_insert(hash_table, &entry) == nullptr)
        return nullptr;
    return &cache_array[x];
}
