// Vertex stacks: growth by 8 zeroed elements, pop order and empty pops, clear
// that keeps the block, refused growth, the GL memory layout and release.
// Every test runs on both instances, vtstack and vcstack.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "vstack.h"

namespace {

// Gives the vtstack functions and types common names, so each typed test is written once and
// reaches this instance through TypeParam. Both adapters must offer the same members, or the tests
// stop compiling for one of them.
struct text_stack {
    using stack = vtstack;
    using elem = v_text;
    static constexpr auto init = vtstack_init;
    static constexpr auto grow = vtstack_grow;
    static constexpr auto push = vtstack_push;
    static constexpr auto pop = vtstack_pop;
    static constexpr auto clear = vtstack_clear;
    static constexpr auto free = vtstack_free;
    static elem make(int32_t a, int32_t b, int32_t c, int32_t d)
    {
        elem e;
        e.pos.x = a;
        e.pos.y = b;
        e.uv.u = c;
        e.uv.v = d;
        return e;
    }
};

// The second pair of make goes to col here and to uv in text_stack, so the same four numbers yield
// the same integer order in both instances.
struct col_stack {
    using stack = vcstack;
    using elem = v_col;
    static constexpr auto init = vcstack_init;
    static constexpr auto grow = vcstack_grow;
    static constexpr auto push = vcstack_push;
    static constexpr auto pop = vcstack_pop;
    static constexpr auto clear = vcstack_clear;
    static constexpr auto free = vcstack_free;
    static elem make(int32_t a, int32_t b, int32_t c, int32_t d)
    {
        elem e;
        e.pos.x = a;
        e.pos.y = b;
        e.col.x = c;
        e.col.y = d;
        return e;
    }
};

template <typename E> bool equal(const E &a, const E &b)
{
    // Comparing raw bytes is sound because an element is four 32-bit integers with no padding
    // between them.
    return memcmp(&a, &b, sizeof a) == 0;
}

template <typename E> bool is_zero(const E &e)
{
    E z;
    // Every byte must be set, since equal compares the whole object and z starts out
    // indeterminate.
    memset((void *)&z, 0, sizeof z);
    return equal(e, z);
}

// GoogleTest builds a new fixture for each test, so s starts without a block every time and no
// state carries over.
template <typename Ops> class VStack : public testing::Test {
  protected:
    using stack = typename Ops::stack;
    using elem = typename Ops::elem;
    stack s = Ops::init();

    // Runs after a failed ASSERT as well, so the block is released on every path. A test that has
    // already freed s relies on a second free being accepted.
    void TearDown() override { Ops::free(&s); }

    // A distinct element for each n.
    static elem nth(int32_t n) { return Ops::make(n, -n, 1000 + n, INT32_MIN + n); }

    // Pushes n more elements, numbered on from the current index, so after any series of calls on
    // a new stack items[i] equals nth(i + 1). A failed ASSERT leaves only this helper; the calling
    // test goes on.
    void push_n(int n)
    {
        for (int i = 0; i < n; i++) {
            // With idx at 8 the next element is nth(9), which lands in items[8].
            elem e = nth(s.idx + 1);
            ASSERT_EQ(Ops::push(&s, &e), 0);
        }
    }
};

using Instances = testing::Types<text_stack, col_stack>;
class InstanceNames {
  public:
    // Names the suites after the instance instead of by the default type index.
    template <typename T> static std::string GetName(int)
    {
        return std::is_same_v<T, text_stack> ? "vtstack" : "vcstack";
    }
};
TYPED_TEST_SUITE(VStack, Instances, InstanceNames);

TYPED_TEST(VStack, InitIsEmptyWithoutBlock)
{
    // The fixture's base class depends on the type parameter, so its members are found only
    // through this.
    EXPECT_EQ(this->s.items, nullptr);
    EXPECT_EQ(this->s.size, 0);
    EXPECT_EQ(this->s.idx, 0);
}

TYPED_TEST(VStack, FirstPushGrowsToEightZeroedElements)
{
    auto a = this->nth(5);
    ASSERT_EQ(TypeParam::push(&this->s, &a), 0);
    ASSERT_NE(this->s.items, nullptr);
    EXPECT_EQ(this->s.size, 8);
    EXPECT_EQ(this->s.idx, 1);
    EXPECT_TRUE(equal(this->s.items[0], a));
    for (int i = 1; i < 8; i++)
        EXPECT_TRUE(is_zero(this->s.items[i])) << "element " << i;
}

// Growth adds 8 at a time: n pushes leave size 8 * ceil(n / 8) and every
// element in order.
TYPED_TEST(VStack, PushesGrowByEightAndKeepOrder)
{
    // The cases build on one stack, so the push counts must rise. For 9 pushes, ceil(9 / 8) = 2
    // steps give size 16.
    const std::pair<int, int> cases[] = {{8, 8}, {9, 16}, {16, 16}, {60, 64}, {65, 72}};
    for (const auto &[pushes, size] : cases) {
        // Pushes only the difference from the previous case: 8, 1, 7, 44, then 5.
        this->push_n(pushes - this->s.idx);
        ASSERT_EQ(this->s.idx, pushes);
        EXPECT_EQ(this->s.size, size) << pushes << " pushes";
        for (int i = 0; i < pushes; i++)
            ASSERT_TRUE(equal(this->s.items[i], this->nth(i + 1))) << "element " << i;
        for (int i = pushes; i < size; i++)
            EXPECT_TRUE(is_zero(this->s.items[i])) << "element " << i << " of " << size;
    }
}

TYPED_TEST(VStack, ExplicitGrowAddsZeroedElementsAndPushStillAddsEight)
{
    // A start of 3 takes the size off the multiples of 8. Three pushes fill it, and the fourth
    // grows it to 3 + 8 = 11, not to 8.
    ASSERT_EQ(TypeParam::grow(&this->s, 3), 0);
    EXPECT_EQ(this->s.size, 3);
    EXPECT_EQ(this->s.idx, 0);
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(is_zero(this->s.items[i]));
    this->push_n(4);
    EXPECT_EQ(this->s.size, 11);
    for (int i = 0; i < 4; i++)
        EXPECT_TRUE(equal(this->s.items[i], this->nth(i + 1)));
    for (int i = 4; i < 11; i++)
        EXPECT_TRUE(is_zero(this->s.items[i]));
}

TYPED_TEST(VStack, PopReturnsTopThenZerosAtEmpty)
{
    auto a = this->nth(1), b = this->nth(2);
    ASSERT_EQ(TypeParam::push(&this->s, &a), 0);
    ASSERT_EQ(TypeParam::push(&this->s, &b), 0);
    EXPECT_TRUE(equal(TypeParam::pop(&this->s), b));
    EXPECT_TRUE(equal(TypeParam::pop(&this->s), a));
    // A zero element alone could also be a stored value, so the index is checked as well to show
    // that it did not drop below 0.
    EXPECT_TRUE(is_zero(TypeParam::pop(&this->s)));
    EXPECT_EQ(this->s.idx, 0);
    EXPECT_EQ(this->s.size, 8);
    // Popping a stack that never had a block.
    auto fresh = TypeParam::init();
    EXPECT_TRUE(is_zero(TypeParam::pop(&fresh)));
    EXPECT_EQ(fresh.idx, 0);
    EXPECT_EQ(fresh.items, nullptr);
}

TYPED_TEST(VStack, ClearKeepsBlockAndRefillsFromIndexZero)
{
    this->push_n(10);
    // Kept to detect reallocation: clearing and refilling must leave the same address.
    auto *block = this->s.items;
    ASSERT_EQ(TypeParam::clear(&this->s), 0);
    EXPECT_EQ(this->s.idx, 0);
    EXPECT_EQ(this->s.size, 16);
    EXPECT_EQ(this->s.items, block);
    // The old elements stay in the block, but a pop sees an empty stack.
    EXPECT_TRUE(is_zero(TypeParam::pop(&this->s)));
    EXPECT_EQ(this->s.idx, 0);

    // These values differ from every element pushed before, so leftovers in the block cannot
    // satisfy the checks below.
    auto c = TypeParam::make(7, 8, 9, 10);
    ASSERT_EQ(TypeParam::push(&this->s, &c), 0);
    EXPECT_EQ(this->s.items, block);
    EXPECT_EQ(this->s.size, 16);
    EXPECT_EQ(this->s.idx, 1);
    EXPECT_TRUE(equal(this->s.items[0], c));
    EXPECT_TRUE(equal(TypeParam::pop(&this->s), c));
}

TYPED_TEST(VStack, NullArgumentsAreRefused)
{
    auto a = this->nth(1);
    EXPECT_EQ(TypeParam::push(nullptr, &a), -1);
    EXPECT_EQ(TypeParam::push(&this->s, nullptr), -1);
    EXPECT_EQ(this->s.items, nullptr); // nothing grown for a refused push
    EXPECT_EQ(this->s.idx, 0);
    ASSERT_EQ(TypeParam::push(&this->s, &a), 0);
    // Now the block has room, so the refusal must come from the null element and not from a failed
    // growth.
    EXPECT_EQ(TypeParam::push(&this->s, nullptr), -1);
    EXPECT_EQ(this->s.idx, 1);
    EXPECT_TRUE(is_zero(TypeParam::pop(nullptr)));
    EXPECT_EQ(TypeParam::grow(nullptr, 8), -1);
    EXPECT_EQ(TypeParam::clear(nullptr), -1);
    // Releasing null counts as success, unlike the other calls, which return -1.
    EXPECT_EQ(TypeParam::free(nullptr), 0);
}

// A step the size cannot hold, or one that is not positive, is refused and
// leaves block, size, index and contents as they were.
TYPED_TEST(VStack, RefusedGrowLeavesStackUnchanged)
{
    this->push_n(3);
    auto *block = this->s.items;
    // With size 8, INT32_MAX - 7 is the smallest step that overflows: the sum would be INT32_MAX +
    // 1. A step of -8 would leave size 0 under an index of 3.
    for (int step : {INT32_MAX, INT32_MAX - 7, 0, -8}) {
        EXPECT_EQ(TypeParam::grow(&this->s, step), -1) << "step " << step;
        EXPECT_EQ(this->s.items, block) << "step " << step;
        EXPECT_EQ(this->s.size, 8) << "step " << step;
        EXPECT_EQ(this->s.idx, 3) << "step " << step;
        for (int i = 0; i < 3; i++)
            EXPECT_TRUE(equal(this->s.items[i], this->nth(i + 1))) << "step " << step;
        for (int i = 3; i < 8; i++)
            EXPECT_TRUE(is_zero(this->s.items[i])) << "step " << step;
    }
    // The stack is still usable.
    this->push_n(6);
    // 3 + 6 = 9 pushes, so the ninth makes the stack grow from 8 to 16.
    EXPECT_EQ(this->s.size, 16);
    EXPECT_TRUE(equal(TypeParam::pop(&this->s), this->nth(9)));
}

// The block is the GL vertex array: four 32-bit integers per element, the
// position first.
TYPED_TEST(VStack, ElementsAreFourConsecutiveIntegers)
{
    // The eight integers are all different and include both extremes, so a swapped field or a
    // narrowed value shows up.
    auto a = TypeParam::make(11, -22, 33, INT32_MAX);
    auto b = TypeParam::make(-1, 0, INT32_MIN, 4);
    ASSERT_EQ(TypeParam::push(&this->s, &a), 0);
    ASSERT_EQ(TypeParam::push(&this->s, &b), 0);
    int32_t ints[8];
    // Holds only if an element is exactly 16 bytes, which lets the copy below fill ints from two
    // elements.
    static_assert(sizeof(ints) == 2 * sizeof(typename TypeParam::elem));
    memcpy(ints, this->s.items, sizeof ints);
    const int32_t expect[8] = {11, -22, 33, INT32_MAX, -1, 0, INT32_MIN, 4};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(ints[i], expect[i]) << "integer " << i;
}

TYPED_TEST(VStack, FreeReturnsToEmptyAndSecondFreeIsHarmless)
{
    this->push_n(12);
    EXPECT_EQ(TypeParam::free(&this->s), 0);
    EXPECT_EQ(this->s.items, nullptr);
    EXPECT_EQ(this->s.size, 0);
    EXPECT_EQ(this->s.idx, 0);
    // TearDown later frees the stack once more, by then with the block from the push below.
    EXPECT_EQ(TypeParam::free(&this->s), 0);
    EXPECT_EQ(this->s.items, nullptr);
    // A released stack behaves as a new one.
    this->push_n(1);
    EXPECT_EQ(this->s.size, 8);
    EXPECT_EQ(this->s.idx, 1);
}

} // namespace
