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

// The rest of hm_search, out of line: the probe past an occupied home bucket
// that holds another code. The bucket holding code, or null.
hm_entry *hm_search_probe(hm_ref *hm, uint32_t code);

// The bucket holding code, or null when the map lacks it. Inline: a code in
// its home bucket, or one whose home bucket is empty, is answered by one read;
// any other goes on to hm_search_probe.
inline hm_entry *hm_search(hm_ref *hm, uint32_t code)
{
    hm_entry *home = &hm->bucket[hash(code) & (hm->size - 1)];
    if (home->code == code)
        return code != 0 ? home : nullptr;
    if (home->code == 0)
        return nullptr;
    return hm_search_probe(hm, code);
}

// Stores the entry (overwriting the data of an equal code) and returns its
// bucket, or null when the table has no room left for a new code.
hm_entry *hm_insert(hm_ref *hm, const hm_entry *entry);
