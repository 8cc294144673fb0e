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

hm_entry *hm_insert(hm_ref *hm, const hm_entry *entry)
{
    uint32_t code = (uint32_t)entry->code;
    if (code == 0)
        return nullptr; // 0 marks an empty bucket and cannot be stored
    hm_entry *b = hm_probe(hm, code);
    if (b == nullptr)
        return nullptr;
    b->code = code;
    b->data = entry->data;
    return b;
}
