// Glyph slot cache: usage marks with a clear on every 256th mark, the lowest
// clear slot for a new glyph, refusal of marked slots and reuse of slots.
//
// The cache is process-wide state that starts zero at process start; CTest
// runs each test case in a process of its own, and a case run among others
// runs itself again alone in a new process.
#include <gtest/gtest.h>

#include <bitset>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "cache.h"
#include "support.h"

namespace {

font_glyph glyph(uint32_t code, uint32_t tag = 0)
{
    font_glyph g{};
    g.codepoint = code;
    g.u = tag;
    g.v = code * 3 + 1;
    g.w = tag ^ 0x5A5A;
    g.h = 7;
    g.a = 12;
    g.x = (uint32_t)-2;
    g.y = 5;
    return g;
}

bool same(const font_glyph &a, const font_glyph &b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

std::vector<uint32_t> marked_slots()
{
    std::vector<uint32_t> out;
    for (uint32_t x = 0; x < CACHE_SLOTS; x++)
        if (cache_is_marked(x))
            out.push_back(x);
    return out;
}

std::vector<uint32_t> range(uint32_t first, uint32_t last)
{
    std::vector<uint32_t> out;
    for (uint32_t x = first; x <= last; x++)
        out.push_back(x);
    return out;
}

// The marks and their count outlive cache_destroy, and every case counts them
// from a cache never used: run among other cases, a case runs again alone in
// a new process, and its result there is its result here.
class Cache : public testing::Test {
  protected:
    void SetUp() override
    {
        if (rerun_in_fresh_process())
            GTEST_SKIP() << "ran in a process of its own (its output is above)";
        cache_init();
    }
    void TearDown() override { cache_destroy(); }

    // Inserts code into the slot cache_get chooses, as the font atlas does.
    const font_glyph *add(uint32_t code, uint32_t tag = 0)
    {
        font_glyph g = glyph(code, tag);
        uint32_t x = cache_get();
        return cache_insert(&g, x);
    }

    // The font atlas's preload: printable ASCII into slots 0 to 94 (95 marks).
    void preload()
    {
        for (uint32_t c = FONT_ASCII_FIRST; c <= FONT_ASCII_LAST; c++) {
            const font_glyph *g = add(c);
            ASSERT_NE(g, nullptr) << "code " << c;
        }
        ASSERT_EQ(marked_slots(), range(0, 94));
    }

    // Slot of a hit, found through the record address of slot 0.
    static uint32_t slot_of(const font_glyph *g, const font_glyph *slot0)
    {
        return (uint32_t)(g - slot0);
    }
};

TEST_F(Cache, EveryTwoHundredFiftySixthMarkClearsAllAndKeepsItsOwn)
{
    // 255 insertions into slots 0 to 254 clear nothing.
    for (uint32_t i = 0; i < 255; i++) {
        ASSERT_EQ(cache_get(), i);
        ASSERT_NE(add(1000 + i), nullptr);
    }
    EXPECT_EQ(marked_slots(), range(0, 254));

    // The 256th mark, a hit on slot 3, clears everything else.
    ASSERT_NE(cache_search(1003), nullptr);
    EXPECT_EQ(marked_slots(), std::vector<uint32_t>{3});
    EXPECT_EQ(cache_get(), 0u);

    // 255 more marks (hits on slot 7) keep slot 3; the 512th clears again.
    for (int i = 0; i < 255; i++)
        ASSERT_NE(cache_search(1007), nullptr);
    EXPECT_EQ(marked_slots(), (std::vector<uint32_t>{3, 7}));
    ASSERT_NE(cache_search(1009), nullptr);
    EXPECT_EQ(marked_slots(), std::vector<uint32_t>{9});
}

// After the 95-glyph preload the 161st further mark, hit or insertion, is the
// 256th and makes the first clear.
class CacheAfterPreload : public Cache, public testing::WithParamInterface<bool> {};

TEST_P(CacheAfterPreload, HundredSixtyFirstFurtherMarkClears)
{
    bool last_is_insert = GetParam();
    preload();
    // 160 hits, spread over the preloaded glyphs.
    for (int i = 0; i < 160; i++)
        ASSERT_NE(cache_search(32 + (uint32_t)i % 95), nullptr);
    EXPECT_EQ(marked_slots(), range(0, 94));

    if (last_is_insert) {
        ASSERT_EQ(cache_get(), 95u);
        ASSERT_NE(add(0x263A), nullptr);
        EXPECT_EQ(marked_slots(), std::vector<uint32_t>{95});
    } else {
        ASSERT_NE(cache_search('A'), nullptr);
        EXPECT_EQ(marked_slots(), std::vector<uint32_t>{'A' - 32});
    }
    // Slot 0 (the space) is clear again though slots above 95 never held a glyph.
    EXPECT_EQ(cache_get(), 0u);
}

INSTANTIATE_TEST_SUITE_P(LastMark, CacheAfterPreload, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &i) {
                             return i.param ? "Insertion" : "Hit";
                         });

TEST_F(Cache, SameCodepointSearchedTwoHundredFiftySixTimesLeavesOnlyItsSlot)
{
    preload();
    for (int i = 0; i < 256; i++) {
        const font_glyph *g = cache_search('e');
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(g->codepoint, (uint32_t)'e');
    }
    EXPECT_EQ(marked_slots(), std::vector<uint32_t>{'e' - 32});
}

TEST_F(Cache, GetReturnsLowestClearSlotWithoutMarkingIt)
{
    EXPECT_EQ(cache_get(), 0u);
    EXPECT_EQ(cache_get(), 0u);
    EXPECT_TRUE(marked_slots().empty());

    preload();
    EXPECT_EQ(cache_get(), 95u);
    EXPECT_EQ(cache_get(), 95u);
    EXPECT_EQ(marked_slots(), range(0, 94));

    // Clear the marks with a hit on '#' (slot 3), then mark slots 0 and 1.
    for (int i = 0; i < 161; i++)
        ASSERT_NE(cache_search('#'), nullptr);
    ASSERT_EQ(marked_slots(), std::vector<uint32_t>{3});
    EXPECT_EQ(cache_get(), 0u);
    ASSERT_NE(cache_search(' '), nullptr);
    EXPECT_EQ(cache_get(), 1u);
    ASSERT_NE(cache_search('!'), nullptr);
    EXPECT_EQ(cache_get(), 2u);
    EXPECT_EQ(cache_get(), 2u);
    ASSERT_NE(cache_search('"'), nullptr);
    EXPECT_EQ(cache_get(), 4u);
}

TEST_F(Cache, InsertIntoMarkedSlotChangesNothing)
{
    preload();
    const font_glyph *slot10 = cache_search('*'); // slot 10; mark 96
    ASSERT_NE(slot10, nullptr);
    const font_glyph before = *slot10;

    font_glyph intruder = glyph(0x4E2D, 99);
    EXPECT_EQ(cache_insert(&intruder, 10), nullptr);
    EXPECT_TRUE(same(*slot10, before));
    EXPECT_EQ(marked_slots(), range(0, 94));
    EXPECT_EQ(cache_search(0x4E2D), nullptr);
    EXPECT_EQ(cache_search('*'), slot10); // mark 97

    // The refusal made no mark: the clear still comes with the 256th mark.
    for (int i = 0; i < 158; i++)
        ASSERT_NE(cache_search('*'), nullptr);
    EXPECT_EQ(marked_slots(), range(0, 94));
    ASSERT_NE(cache_search('+'), nullptr); // mark 256
    EXPECT_EQ(marked_slots(), std::vector<uint32_t>{11});
}

TEST_F(Cache, InsertRefusesSlotOutOfRange)
{
    font_glyph g = glyph(0x100);
    EXPECT_EQ(cache_insert(&g, CACHE_SLOTS), nullptr);
    EXPECT_TRUE(marked_slots().empty());
    EXPECT_EQ(cache_search(0x100), nullptr);
}

// The last slot is one like the others: an insertion marks it, and a second
// one into it, while marked, is refused.
TEST_F(Cache, LastSlotIsMarkedAndThenRefused)
{
    const uint32_t last = CACHE_SLOTS - 1;
    font_glyph first = glyph(0x4E2D, 1);
    const font_glyph *kept = cache_insert(&first, last);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(marked_slots(), std::vector<uint32_t>{last});

    font_glyph second = glyph(0x4E2E, 2);
    EXPECT_EQ(cache_insert(&second, last), nullptr);
    EXPECT_TRUE(same(*kept, first));
    EXPECT_EQ(cache_search(0x4E2E), nullptr);
}

TEST_F(Cache, ReusedSlotMakesEarlierCodepointMiss)
{
    preload();
    const font_glyph *slot0 = cache_search(' ');
    ASSERT_NE(slot0, nullptr);
    // 160 hits on 'A' bring the first clear (mark 256), leaving slot 33 marked.
    for (int i = 0; i < 160; i++)
        ASSERT_NE(cache_search('A'), nullptr);
    ASSERT_EQ(marked_slots(), std::vector<uint32_t>{33});

    // The space's slot goes to a new codepoint.
    ASSERT_EQ(cache_get(), 0u);
    const font_glyph *smile = add(0x263A, 1);
    ASSERT_EQ(smile, slot0);
    EXPECT_TRUE(same(*smile, glyph(0x263A, 1)));

    // The space misses, and the miss marks nothing.
    EXPECT_EQ(cache_search(' '), nullptr);
    EXPECT_EQ(marked_slots(), (std::vector<uint32_t>{0, 33}));
    const font_glyph *hit = cache_search(0x263A);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit, slot0);
    EXPECT_EQ(hit->codepoint, 0x263Au);

    // Rasterised again, the space takes the next clear slot, which was '!'.
    ASSERT_EQ(cache_get(), 1u);
    const font_glyph *space = add(' ', 2);
    ASSERT_NE(space, nullptr);
    EXPECT_EQ(slot_of(space, slot0), 1u);
    EXPECT_EQ(cache_search(' '), space);
    EXPECT_TRUE(same(*cache_search(' '), glyph(' ', 2)));
    EXPECT_EQ(cache_search('!'), nullptr);
    EXPECT_EQ(cache_search(0x263A), slot0);
}

TEST(CacheLifecycle, DestroyBeforeInitIsHarmless)
{
    cache_destroy();
    cache_destroy();
    cache_init();
    font_glyph g = glyph('A');
    EXPECT_NE(cache_insert(&g, cache_get()), nullptr);
    EXPECT_NE(cache_search('A'), nullptr);
    cache_destroy();
}

TEST_F(Cache, DestroyTwiceIsHarmlessAndInitStartsAnEmptyMap)
{
    cache_destroy(); // the fixture's map
    cache_destroy();
    EXPECT_EQ(cache_search('A'), nullptr);
    font_glyph g = glyph('A');
    EXPECT_EQ(cache_insert(&g, 0), nullptr);
    EXPECT_TRUE(marked_slots().empty());

    // A new map starts empty; the marks carry over.
    cache_init();
    ASSERT_NE(add('A'), nullptr);
    ASSERT_NE(cache_search('A'), nullptr);
    cache_destroy();
    cache_destroy();
    cache_init();
    EXPECT_EQ(cache_search('A'), nullptr);
    EXPECT_EQ(marked_slots(), std::vector<uint32_t>{0});
    EXPECT_EQ(cache_get(), 1u);
}

// A plain model of the same rules: marks, the mark counter, slot records and
// the map from codepoint to slot.
struct cache_model {
    std::bitset<CACHE_SLOTS> marks;
    int cycles = 0;
    font_glyph slots[CACHE_SLOTS] = {};
    std::map<uint32_t, uint32_t> map;

    void mark(uint32_t x)
    {
        cycles = (cycles + 1) % CACHE_MARK_PERIOD;
        if (cycles == 0)
            marks.reset();
        marks.set(x);
    }
    // The slot of a hit, or -1 on a miss.
    int search(uint32_t code)
    {
        auto it = map.find(code);
        if (it == map.end() || slots[it->second].codepoint != code)
            return -1;
        mark(it->second);
        return (int)it->second;
    }
    uint32_t get() const
    {
        uint32_t x = 0;
        while (x < CACHE_SLOTS && marks.test(x))
            x++;
        return x;
    }
    bool insert(const font_glyph &g, uint32_t x)
    {
        if (marks.test(x))
            return false;
        mark(x);
        slots[x] = g;
        map[g.codepoint] = x;
        return true;
    }
};

TEST_F(Cache, MixedOperationsMatchReferenceModel)
{
    cache_model model;
    std::mt19937 rng(20240611);
    // 700 codepoints, more than the slots, with a hot set that mostly hits.
    std::vector<uint32_t> codes;
    for (uint32_t c = FONT_ASCII_FIRST; c <= FONT_ASCII_LAST; c++)
        codes.push_back(c);
    while (codes.size() < 700)
        codes.push_back(0x400 + (uint32_t)codes.size() * 37);
    auto pick_code = [&]() {
        if (rng() % 2 == 0)
            return codes[rng() % 40];
        return codes[rng() % codes.size()];
    };

    const font_glyph *slot0 = nullptr; // address of slot 0, learnt from an insertion
    auto check_result = [&](const font_glyph *got, int slot, uint32_t op) {
        if (slot < 0) {
            ASSERT_EQ(got, nullptr) << "op " << op;
            return;
        }
        ASSERT_NE(got, nullptr) << "op " << op;
        if (slot0 == nullptr)
            slot0 = got - slot;
        ASSERT_EQ(got, slot0 + slot) << "op " << op;
        ASSERT_TRUE(same(*got, model.slots[slot])) << "op " << op;
    };

    uint32_t hits = 0, misses = 0, refusals = 0, reuses = 0;
    for (uint32_t op = 0; op < 6000; op++) {
        uint32_t kind = rng() % 20;
        if (kind < 10) {
            // The atlas's fetch: search, and on a miss take a slot and insert.
            uint32_t code = pick_code();
            int slot = model.search(code);
            check_result(cache_search(code), slot, op);
            if (slot >= 0) {
                hits++;
            } else {
                misses++;
                uint32_t x = cache_get();
                ASSERT_EQ(x, model.get()) << "op " << op;
                reuses += model.slots[x].codepoint != 0;
                font_glyph g = glyph(code, op);
                bool ok = model.insert(g, x);
                ASSERT_TRUE(ok);
                check_result(cache_insert(&g, x), (int)x, op);
            }
        } else if (kind < 14) {
            uint32_t code = pick_code();
            check_result(cache_search(code), model.search(code), op);
        } else if (kind < 16) {
            ASSERT_EQ(cache_get(), model.get()) << "op " << op;
        } else {
            // An insertion into any slot, often a marked one.
            uint32_t x = rng() % 2 ? rng() % 128 : rng() % CACHE_SLOTS;
            font_glyph g = glyph(pick_code(), op);
            bool ok = model.insert(g, x);
            refusals += !ok;
            check_result(cache_insert(&g, x), ok ? (int)x : -1, op);
        }
        if (HasFatalFailure())
            return;
        for (uint32_t x = 0; x < CACHE_SLOTS; x++)
            ASSERT_EQ(cache_is_marked(x), model.marks.test(x))
                << "slot " << x << " after op " << op;
        ASSERT_LE(model.marks.count(), 256u);
    }
    // The sequence really exercised every path.
    EXPECT_GT(hits, 500u);
    EXPECT_GT(misses, 500u);
    EXPECT_GT(refusals, 100u);
    EXPECT_GT(reuses, 50u);
}

} // namespace
