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

// The probe start of code: ASCII maps to itself, larger codes through a
// multiplicative hash.
inline uint32_t hash(uint32_t code)
{
    if (code < 128) // so the preloaded printable range never collides
        return code;
    return (uint32_t)(((uint64_t)code * 2654435761u) >> 32);
}

// The bucket where code is or would go, probing by triangular steps, which
// visit every bucket of a power-of-two table once in the first size tries.
// Null only when the whole table is full of other codes. Inline, so that a
// code in its home bucket, or one whose home bucket is empty (the first try),
// is answered by one read without a call.
inline hm_entry *hm_probe(hm_ref *hm, uint32_t code)
{
    uint32_t mask = hm->size - 1;
    uint32_t i = hash(code);
    uint32_t j = 1;
    for (uint64_t tries = 0; tries < hm->size; tries++) {
        hm_entry *b = &hm->bucket[i & mask];
        if (b->code == code || b->code == 0)
            return b;
        i += j;
        j++;
    }
    return nullptr;
}

// The bucket holding code, or null when the map lacks it.
inline hm_entry *hm_search(hm_ref *hm, uint32_t code)
{
    hm_entry *b = hm_probe(hm, code);
    return b != nullptr && b->code == code && code != 0 ? b : nullptr;
}

// Stores the entry (overwriting the data of an equal code) and returns its
// bucket, or null when the table has no room left for a new code.
hm_entry *hm_insert(hm_ref *hm, const hm_entry *entry);
