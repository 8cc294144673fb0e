// Glyph cache: 512 slots of glyph records found by codepoint.
//
// Each hit and insertion marks its slot as used; every 256th mark clears all
// marks first. A new glyph takes the lowest slot whose mark is clear, so a
// glyph used since the last clear is never overwritten. Slot s is also cell s
// of the atlas. The state is process-wide: one cache serves the one atlas.
#pragma once

#include <cstdint>

#include "font.h"

constexpr uint32_t CACHE_SLOTS = 512;

void cache_init();
void cache_destroy();

// The record mapped to code (and its slot marked), or null on a miss.
const font_glyph *cache_search(uint32_t code);

// The lowest slot whose mark is clear.
uint32_t cache_get();

// Copies g into slot x and maps its codepoint there; null when x is marked.
const font_glyph *cache_insert(const font_glyph *g, uint32_t x);

// Whether slot x has been marked since the last clear.
bool cache_is_marked(uint32_t x);
