// Growable stacks of fixed-size vertex records, laid out exactly as the GL
// vertex array they are uploaded as.
//
// One generic stack, instantiated as vtstack (textured vertices, v_text) and
// vcstack (coloured vertices, v_col), each with the same six operations:
// init, grow, push, pop, clear, free. Growth adds a fixed 8 elements; clear
// keeps the block so a refilled stack allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Two 32-bit integers, each member with two names: x/u and y/v.
struct vec2_i {
    union {
        int32_t x;
        int32_t u;
    };
    union {
        int32_t y;
        int32_t v;
    };
};

struct v_text {
    vec2_i pos; // position in pixels
    vec2_i uv;  // texel coordinates in atlas texels
};

struct v_col {
    vec2_i pos;
    vec2_i col;
};

// The GL vertex layout: stride 16, attributes at offsets 0 and 8.
static_assert(sizeof(v_text) == 16 && offsetof(v_text, uv) == 8, "v_text layout");
static_assert(sizeof(v_col) == 16 && offsetof(v_col, col) == 8, "v_col layout");

template <typename T> struct vstack {
    T *items;     // the block, null until the first growth
    int32_t size; // capacity in elements
    int32_t idx;  // elements held; where the next push writes
};

template <typename T> vstack<T> vstack_init()
{
    return vstack<T>{nullptr, 0, 0};
}

// Adds step zeroed elements; -1 leaves the stack unchanged.
template <typename T> int vstack_grow(vstack<T> *stack, int step)
{
    if (stack == nullptr || step <= 0 || step > INT32_MAX - stack->size)
        return -1;
    size_t count = (size_t)stack->size + (size_t)step;
    T *items = (T *)realloc(stack->items, count * sizeof(T));
    if (items == nullptr)
        return -1;
    memset((void *)(items + stack->size), 0, (size_t)step * sizeof(T));
    stack->items = items;
    stack->size += step;
    return 0;
}

template <typename T> int vstack_push(vstack<T> *stack, const T *e)
{
    if (stack == nullptr || e == nullptr)
        return -1;
    if (stack->idx >= stack->size && vstack_grow(stack, 8) != 0)
        return -1;
    stack->items[stack->idx++] = *e;
    return 0;
}

// The top element, or all zeros when there is none.
template <typename T> T vstack_pop(vstack<T> *stack)
{
    if (stack == nullptr || stack->idx == 0 || stack->size == 0)
        return T{};
    return stack->items[--stack->idx];
}

template <typename T> int vstack_clear(vstack<T> *stack)
{
    if (stack == nullptr)
        return -1;
    stack->idx = 0;
    return 0;
}

// Releases the block and puts the record back to the empty state, so a second
// release or a later push is harmless.
template <typename T> int vstack_free(vstack<T> *stack)
{
    if (stack == nullptr)
        return 0;
    vstack_clear(stack);
    free(stack->items);
    *stack = vstack_init<T>();
    return 0;
}

using vtstack = vstack<v_text>;
inline constexpr auto vtstack_init = vstack_init<v_text>;
inline constexpr auto vtstack_grow = vstack_grow<v_text>;
inline constexpr auto vtstack_push = vstack_push<v_text>;
inline constexpr auto vtstack_pop = vstack_pop<v_text>;
inline constexpr auto vtstack_clear = vstack_clear<v_text>;
inline constexpr auto vtstack_free = vstack_free<v_text>;

using vcstack = vstack<v_col>;
inline constexpr auto vcstack_init = vstack_init<v_col>;
inline constexpr auto vcstack_grow = vstack_grow<v_col>;
inline constexpr auto vcstack_push = vstack_push<v_col>;
inline constexpr auto vcstack_pop = vstack_pop<v_col>;
inline constexpr auto vcstack_clear = vstack_clear<v_col>;
inline constexpr auto vcstack_free = vstack_free<v_col>;
