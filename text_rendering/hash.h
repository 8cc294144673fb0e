// Open-addressing hash map from a 32-bit code (a Unicode codepoint) to a pointer.
//
// Grow-only: search and insert, no removal. Code 0 marks an empty bucket and
// cannot be stored. The bucket count is fixed at creation: 2^(leading zero
// bits of the request), so smaller requests get larger tables.
#pragma once

#include <cstdint>

struct hm_entry {
    uint64_t code;
    void *data;
};

struct hm_ref {
    uint32_t items; // always 0; kept for the record layout
    uint32_t size;  // bucket count, a power of two
    hm_entry bucket[];
};

// A new empty map, or null for a request of 0 or above 4096.
hm_ref *hm_create(uint32_t size);
void hm_destroy(hm_ref *hm);

// The bucket holding code, or null when the map lacks it.
hm_entry *hm_search(hm_ref *hm, uint32_t code);

// Stores the entry (overwriting the data of an equal code) and returns its
// bucket, or null when the table has no room left for a new code.
hm_entry *hm_insert(hm_ref *hm, const hm_entry *entry);

// The probe start of code: ASCII maps to itself, larger codes through a
// multiplicative hash.
uint32_t hash(uint32_t code);
