#include "hash.h"

#include "util.h"

hm_ref *hm_create(uint32_t size)
{
    if (size == 0 || size > 4096)
        return nullptr;
    uint64_t buckets = (uint64_t)1 << __builtin_clz(size);
    // calloc gives zeroed pages on demand: every bucket starts empty (code 0,
    // data null) and untouched buckets cost no resident memory.
    hm_ref *hm = (hm_ref *)ecalloc(1, sizeof(hm_ref) + buckets * sizeof(hm_entry));
    hm->items = 0;
    hm->size = (uint32_t)buckets;
    return hm;
}

void hm_destroy(hm_ref *hm)
{
    efree(hm);
}

// The bucket where code is or would go, probing by triangular steps, which
// visit every bucket of a power-of-two table once in the first size tries.
// Null only when the whole table is full of other codes.
static hm_entry *lookup(hm_ref *hm, uint32_t code)
{
    uint32_t mask = hm->size - 1;
    uint32_t i = hash(code);
    uint32_t j = 1;
    for (uint64_t tries = 0; tries < hm->size; tries++) {
        hm_entry *b = &hm->bucket[i & mask];
        if (b->code == 0 || b->code == code)
            return b;
        i += j;
        j++;
    }
    return nullptr;
}

hm_entry *hm_search_probe(hm_ref *hm, uint32_t code)
{
    hm_entry *b = lookup(hm, code);
    if (b == nullptr || b->code != code || code == 0)
        return nullptr;
    return b;
}

hm_entry *hm_insert(hm_ref *hm, const hm_entry *entry)
{
    uint32_t code = (uint32_t)entry->code;
    if (code == 0)
        return nullptr; // 0 marks an empty bucket and cannot be stored
    hm_entry *b = lookup(hm, code);
    if (b == nullptr)
        return nullptr;
    b->code = code;
    b->data = entry->data;
    return b;
}
