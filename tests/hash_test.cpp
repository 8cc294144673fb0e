// Codepoint hash map: bucket-count rule, hash function, triangular probing,
// search and insert in place.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "font.h"
#include "hash.h"

namespace {

// Bucket index of a bucket the map handed out.
ptrdiff_t index_of(const hm_ref *hm, const hm_entry *b)
{
    return b - hm->bucket;
}

TEST(HashMap, CreateRefusesZeroAndRequestsAbove4096)
{
    for (uint32_t request : {0u, 4097u, 8192u, UINT32_MAX}) {
        hm_ref *hm = hm_create(request);
        EXPECT_EQ(hm, nullptr) << "request " << request;
        hm_destroy(hm);
    }
}

// Buckets = 2^(leading zero bits of the request): smaller requests get more.
TEST(HashMap, BucketCountFollowsLeadingZeroRule)
{
    const std::pair<uint32_t, uint32_t> cases[] = {
        {4096, 524288}, {4095, 1u << 20}, {2048, 1u << 20}, {1023, 4194304}, {512, 4194304},
    };
    for (const auto &[request, buckets] : cases) {
        hm_ref *hm = hm_create(request);
        ASSERT_NE(hm, nullptr) << "request " << request;
        EXPECT_EQ(hm->size, buckets) << "request " << request;
        EXPECT_EQ(hm->items, 0u) << "request " << request;
        hm_destroy(hm);
    }
}

TEST(HashMap, NewMapHasEveryBucketEmpty)
{
    hm_ref *hm = hm_create(4096);
    ASSERT_NE(hm, nullptr);
    uint32_t used = 0;
    for (uint32_t i = 0; i < hm->size; i++)
        used += hm->bucket[i].code != 0 || hm->bucket[i].data != nullptr;
    EXPECT_EQ(used, 0u);
    hm_destroy(hm);
}

TEST(HashMap, HashKeepsAsciiAndMultipliesLargerCodes)
{
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 0},    {1, 1},     {65, 65},       {127, 127},        {128, 79},
        {129, 79}, {233, 144}, {65533, 40501}, {1114111, 688558}, {UINT32_MAX, 2654435760u},
    };
    for (const auto &[code, h] : cases)
        EXPECT_EQ(hash(code), h) << "code " << code;
}

// The cache's map with printable ASCII stored, as after the atlas preload.
class HashMapPreloaded : public testing::Test {
  protected:
    hm_ref *hm = nullptr;
    char data[256] = {}; // data of code c is &data[c]

    void SetUp() override
    {
        hm = hm_create(512);
        ASSERT_NE(hm, nullptr);
        for (uint32_t c = FONT_ASCII_FIRST; c <= FONT_ASCII_LAST; c++) {
            hm_entry e = {c, &data[c]};
            hm_entry *b = hm_insert(hm, &e);
            ASSERT_NE(b, nullptr) << "code " << c;
            // ASCII hashes to itself and never collides among itself.
            ASSERT_EQ(index_of(hm, b), (ptrdiff_t)c) << "code " << c;
        }
    }
    void TearDown() override { hm_destroy(hm); }

    hm_entry *insert(uint32_t code, void *p)
    {
        hm_entry e = {code, p};
        return hm_insert(hm, &e);
    }
};

// 128 starts at 79 and probes 80, 82, 85, ..., 124 (all ASCII) before the
// empty 134; 129 follows the same path and finds 134 taken by 128.
TEST_F(HashMapPreloaded, CollidingCodesFollowTriangularProbePath)
{
    hm_entry *b128 = insert(128, &data[128]);
    ASSERT_NE(b128, nullptr);
    EXPECT_EQ(index_of(hm, b128), 134);
    hm_entry *b129 = insert(129, &data[129]);
    ASSERT_NE(b129, nullptr);
    EXPECT_EQ(index_of(hm, b129), 145);

    EXPECT_EQ(hm_search(hm, 128), b128);
    EXPECT_EQ(hm_search(hm, 129), b129);
    EXPECT_EQ(b128->code, 128u);
    EXPECT_EQ(b128->data, &data[128]);
    EXPECT_EQ(b129->code, 129u);
    EXPECT_EQ(b129->data, &data[129]);
    // The ASCII entries on the path are untouched.
    for (uint32_t c : {79u, 80u, 82u, 85u, 89u, 94u, 100u, 107u, 115u, 124u}) {
        EXPECT_EQ(hm->bucket[c].code, c);
        EXPECT_EQ(hm->bucket[c].data, &data[c]);
    }
}

TEST_F(HashMapPreloaded, SearchFindsInsertedBucketAndMissesAbsentCodes)
{
    for (uint32_t c = FONT_ASCII_FIRST; c <= FONT_ASCII_LAST; c++) {
        hm_entry *b = hm_search(hm, c);
        ASSERT_NE(b, nullptr) << "code " << c;
        EXPECT_EQ(b->data, &data[c]);
    }
    for (uint32_t c : {1u, 31u, 127u, 128u, 233u, 65533u, 1114111u})
        EXPECT_EQ(hm_search(hm, c), nullptr) << "code " << c;

    hm_entry *b = insert(233, &data[233]);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(hm_search(hm, 233), b);
    EXPECT_EQ(hm_search(hm, 233)->data, &data[233]);
    EXPECT_EQ(hm->items, 0u);
}

TEST_F(HashMapPreloaded, InsertOfPresentCodeOverwritesDataInPlace)
{
    hm_entry *first = insert(128, &data[1]);
    ASSERT_NE(first, nullptr);
    hm_entry *b129 = insert(129, &data[129]);
    hm_entry *again = insert(128, &data[2]);
    EXPECT_EQ(again, first);
    EXPECT_EQ(first->data, &data[2]);
    EXPECT_EQ(hm_search(hm, 128), first);
    // The neighbour on the same probe path keeps its own entry.
    EXPECT_EQ(hm_search(hm, 129), b129);
    EXPECT_EQ(b129->data, &data[129]);

    hm_entry *a = insert('A', nullptr);
    EXPECT_EQ(index_of(hm, a), 'A');
    EXPECT_EQ(a->data, nullptr);
    EXPECT_EQ(hm->items, 0u);
}

// 0 marks an empty bucket, so it is neither stored nor found.
TEST_F(HashMapPreloaded, CodeZeroIsRefused)
{
    EXPECT_EQ(insert(0, &data[0]), nullptr);
    EXPECT_EQ(hm_search(hm, 0), nullptr);
    EXPECT_EQ(hm->bucket[0].code, 0u);
    EXPECT_EQ(hm->bucket[0].data, nullptr);
}

TEST(HashMap, ItemsStaysZeroAfterManyInserts)
{
    hm_ref *hm = hm_create(4096);
    ASSERT_NE(hm, nullptr);
    int dummy = 0;
    for (uint32_t c = 1; c <= 5000; c++) {
        hm_entry e = {c * 977u, &dummy};
        ASSERT_NE(hm_insert(hm, &e), nullptr);
    }
    EXPECT_EQ(hm->items, 0u);
    EXPECT_EQ(hm->size, 524288u);
    hm_destroy(hm);
}

// The triangular probe visits every bucket of the power-of-two table, so the
// last empty bucket is still found; a full table refuses a new code and a
// search for an absent code ends.
TEST(HashMap, ProbeReachesEveryBucketOfAFullTable)
{
    hm_ref *hm = hm_create(4096);
    ASSERT_NE(hm, nullptr);
    const uint32_t n = hm->size;
    int dummy = 0;
    for (uint32_t c = 1; c <= n; c++) {
        hm_entry e = {c, &dummy};
        ASSERT_NE(hm_insert(hm, &e), nullptr) << "code " << c << " of " << n;
    }
    uint32_t empty = 0;
    for (uint32_t i = 0; i < n; i++)
        empty += hm->bucket[i].code == 0;
    EXPECT_EQ(empty, 0u);

    for (uint32_t c : {1u, 1000u, n})
        EXPECT_NE(hm_search(hm, c), nullptr) << "code " << c;
    hm_entry extra = {n + 1, &dummy};
    EXPECT_EQ(hm_insert(hm, &extra), nullptr);
    EXPECT_EQ(hm_search(hm, n + 1), nullptr);
    // Overwriting a present code still works in a full table.
    hm_entry again = {7, nullptr};
    EXPECT_EQ(hm_insert(hm, &again), hm_search(hm, 7));
    EXPECT_EQ(hm_search(hm, 7)->data, nullptr);
    hm_destroy(hm);
}

// Triangular steps reach start + size/2 only on the last of the size tries:
// a code whose one free bucket is that one still gets it.
TEST(HashMap, LastBucketOfTheProbeIsReached)
{
    hm_ref *hm = hm_create(4096);
    ASSERT_NE(hm, nullptr);
    const uint32_t n = hm->size;
    const uint32_t code = 1; // home bucket 1
    const uint32_t last = (1 + n / 2) & (n - 1);
    for (uint32_t i = 0; i < n; i++)
        hm->bucket[i].code = i == last ? 0 : 0x100000 + i; // other codes fill the rest
    int dummy = 0;
    hm_entry e = {code, &dummy};
    hm_entry *b = hm_insert(hm, &e);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(index_of(hm, b), (ptrdiff_t)last);
    EXPECT_EQ(hm_search(hm, code), b);
    hm_destroy(hm);
}

} // namespace
