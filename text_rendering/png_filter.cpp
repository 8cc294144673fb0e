// The atlas image writer's row filters: each row's filter chosen as
// stbi_write_png_to_mem chooses it, and applied as stbiw__encode_png_line
// applies it; and, for an image of the size of the last one, only what
// changed filtered again, with the spans of filtered bytes that changed.
//
// Kept from one call to the next, in filter_state below: the last image's
// pixels and filtered rows, and each row's five sums and filter.
#include "png_filter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "png_paeth.h"
#include "util.h"

namespace {

// A row's five sums (below) and the filter they chose; known false for a
// zero row taken without them.
struct row_filter {
    uint32_t est[5];
    uint8_t filter;
    bool known;
};

// Everything kept from one call to the next; zero is the state before the
// first call.
//   - The filtered rows of the last image, in a block that grows only for a
//     larger image than any before.
//   - For the next image of its size: a copy of its pixels and, when it is
//     at least SUMS_WIDTH wide, each row's sums and filter, valid while
//     image_w x image_h is not 0 x 0; a block for a row filtered again, and
//     the spans of the filtered bytes that changed.
struct filter_state {
    unsigned char *filtered;
    size_t filtered_size;
    unsigned char *row; // a row filtered again, to compare with the kept one
    size_t row_size;
    unsigned char *image; // the last image's pixels
    size_t image_size;
    row_filter *rows; // each row's sums, for images at least SUMS_WIDTH wide
    size_t rows_size;
    deflate_span *spans; // the filtered bytes that changed, a span a row at most
    size_t spans_size;
    size_t span_count;
    uint32_t image_w, image_h;
    const unsigned char *pixels; // where the last call's pixels were
};

filter_state state;

// The narrowest image whose rows' sums are kept: below it they would take
// more room than the rows, and a row is filtered again whole.
constexpr uint32_t SUMS_WIDTH = 16;

} // namespace

// Row filters, chosen as stbi_write_png_to_mem chooses them: each of the five is
// tried on the row, and the one whose bytes, read as signed, have the smallest
// sum of magnitudes wins, the lowest-numbered on a tie. On the first row there
// is no row above: Up is then None and Average and Paeth see zeros above.
// stb sums in int; a row of over 2^24 bytes can pass its range, and in
// practice wraps, so the sums here are 32 bits that wrap and are compared as
// signed. A filtered row holds the bytes stbiw__encode_png_line makes (with
// stbiw__paeth's predictor); the five sums are worked out without writing the
// five rows, and only the winner is written.

// The filter's estimate: the sum of |(signed char)(z[i] - prediction)|.
inline int magnitude(int filtered)
{
    int s = (signed char)(unsigned char)filtered;
    return s < 0 ? -s : s;
}

inline int paeth(int a, int b, int c)
{
    int p = a + b - c;
    int pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
    if (pa <= pb && pa <= pc)
        return a;
    return pb <= pc ? b : c;
}

// The five terms of filtered byte x (x < w) of row z under up (or null, the
// first row), added to sums when sign is 1 and taken from them when it is
// -1: the terms of each filter's estimate.
static void add_terms(const unsigned char *z, const unsigned char *up, uint32_t from, uint32_t to,
                      uint32_t sums[5], uint32_t sign)
{
    for (uint32_t x = from; x < to; x++) {
        int v = z[x], left = x > 0 ? z[x - 1] : 0;
        uint32_t t[5];
        t[0] = (uint32_t)magnitude(v);
        t[1] = x > 0 ? (uint32_t)magnitude(v - left) : t[0];
        if (up == nullptr) { // Up is None, Paeth is Sub, Average sees zeros above
            t[2] = t[0];
            t[3] = (uint32_t)magnitude(v - (left >> 1));
            t[4] = t[1];
        } else if (x == 0) {
            t[2] = (uint32_t)magnitude(v - up[0]);
            t[3] = (uint32_t)magnitude(v - (up[0] >> 1));
            t[4] = t[2];
        } else {
            t[2] = (uint32_t)magnitude(v - up[x]);
            t[3] = (uint32_t)magnitude(v - ((left + up[x]) >> 1));
            t[4] = (uint32_t)magnitude(v - paeth(left, up[x], up[x - 1]));
        }
        for (int f = 0; f < 5; f++)
            sums[f] += sign * t[f];
    }
}

#ifdef __SSE2__
// Floor((a + b) / 2) of unsigned bytes: the rounded-up average less the lost
// half.
inline __m128i average_down(__m128i a, __m128i b)
{
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

// The same for bytes from on in blocks of 16, returning where it stopped;
// each block is also copied to copy, at the same offset. Each term is
// |(signed char)(z - prediction)|: with 128 added, the byte is that signed
// value + 128, so the term is its distance from 128, and psadbw against 128
// adds 8 of them at once. (z + 128) - prediction adds it for every filter.
static uint32_t estimate_blocks(const unsigned char *z, const unsigned char *up, uint32_t from,
                                uint32_t w, uint32_t sums[5], unsigned char *copy)
{
    const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi8(-128);
    __m128i acc[5] = {zero, zero, zero, zero, zero};
    auto add = [&](int f, __m128i biased) {
        acc[f] = _mm_add_epi64(acc[f], _mm_sad_epu8(biased, bias));
    };
    uint32_t i = from;
    for (; i + 16 <= w; i += 16) {
        __m128i x = _mm_loadu_si128((const __m128i *)(z + i));
        __m128i a = _mm_loadu_si128((const __m128i *)(z + i - 1));
        __m128i b = _mm_loadu_si128((const __m128i *)(up + i));
        __m128i c = _mm_loadu_si128((const __m128i *)(up + i - 1));
        _mm_storeu_si128((__m128i *)(copy + i), x);
        __m128i xb = _mm_xor_si128(x, bias);
        add(0, xb);
        add(1, _mm_sub_epi8(xb, a));
        add(2, _mm_sub_epi8(xb, b));
        add(3, _mm_sub_epi8(xb, average_down(a, b)));
        add(4, _mm_sub_epi8(xb, png_paeth_epu8(a, b, c)));
    }
    for (int f = 0; f < 5; f++)
        sums[f] += (uint32_t)_mm_cvtsi128_si32(acc[f]) +
                   (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(acc[f], 8));
    return i;
}
#endif

// The five estimates of row z under the row above (up, or null on the first
// row). The row is copied to copy on the way, which is its None filtering:
// most rows take None, and their bytes are then written while they are read.
static void estimate_filters(const unsigned char *z, const unsigned char *up, uint32_t w,
                             uint32_t est[5], unsigned char *copy)
{
    for (int f = 0; f < 5; f++)
        est[f] = 0;
    uint32_t from = 0;
#ifdef __SSE2__
    if (up != nullptr && w > 0) {
        add_terms(z, up, 0, 1, est, 1);
        copy[0] = z[0];
        from = estimate_blocks(z, up, 1, w, est, copy);
    }
#endif
    add_terms(z, up, from, w, est, 1);
    memcpy(copy + from, z + from, w - from);
}

#ifdef __SSE2__
// Bytes from on (from >= 1) of row z under row up filtered with Average (3)
// or Paeth (4) to out, in blocks of 16; returns where it stopped. The
// predictions are made from the unfiltered bytes, so blocks are independent.
// (The compiler vectorises these loops itself, but Paeth in 32-bit lanes.)
template <int F>
static uint32_t apply_blocks(const unsigned char *z, const unsigned char *up, uint32_t from,
                             uint32_t w, unsigned char *out)
{
    uint32_t i = from;
    for (; i + 16 <= w; i += 16) {
        __m128i x = _mm_loadu_si128((const __m128i *)(z + i));
        __m128i a = _mm_loadu_si128((const __m128i *)(z + i - 1));
        __m128i b = _mm_loadu_si128((const __m128i *)(up + i));
        __m128i prediction;
        if constexpr (F == 3)
            prediction = average_down(a, b);
        else
            prediction = png_paeth_epu8(a, b, _mm_loadu_si128((const __m128i *)(up + i - 1)));
        _mm_storeu_si128((__m128i *)(out + i), _mm_sub_epi8(x, prediction));
    }
    return i;
}
#endif

// Writes row z filtered with filter f (0 to 4) to out: the filter byte, then
// w bytes.
static void apply_filter(const unsigned char *z, const unsigned char *up, uint32_t w, int f,
                         unsigned char *out)
{
    *out++ = (unsigned char)f;
    if (w == 0)
        return;
    if (up == nullptr && f == 2)
        f = 0; // nothing above: Up is None
    if (f == 0) {
        memcpy(out, z, w);
    } else if (f == 1 || (up == nullptr && f == 4)) {
        out[0] = z[0];
        for (uint32_t i = 1; i < w; i++)
            out[i] = (unsigned char)(z[i] - z[i - 1]);
    } else if (up == nullptr) { // Average with zeros above
        out[0] = z[0];
        for (uint32_t i = 1; i < w; i++)
            out[i] = (unsigned char)(z[i] - (z[i - 1] >> 1));
    } else if (f == 2) {
        for (uint32_t i = 0; i < w; i++)
            out[i] = (unsigned char)(z[i] - up[i]);
    } else if (f == 3) {
        out[0] = (unsigned char)(z[0] - (up[0] >> 1));
        uint32_t i = 1;
#ifdef __SSE2__
        i = apply_blocks<3>(z, up, i, w, out);
#endif
        for (; i < w; i++)
            out[i] = (unsigned char)(z[i] - ((z[i - 1] + up[i]) >> 1));
    } else {
        out[0] = (unsigned char)(z[0] - up[0]);
        uint32_t i = 1;
#ifdef __SSE2__
        i = apply_blocks<4>(z, up, i, w, out);
#endif
        for (; i < w; i++)
            out[i] = (unsigned char)(z[i] - paeth(z[i - 1], up[i], up[i - 1]));
    }
}

// The filter of the five sums: the smallest, read as signed (stb sums in int
// and, past its range, wraps), the lowest-numbered on a tie.
static int best_filter(const uint32_t est[5])
{
    int best = 0;
    for (int f = 1; f < 5; f++)
        if ((int32_t)est[f] < (int32_t)est[best])
            best = f;
    return best;
}

// True when the w bytes at p are all zero.
static bool all_zero(const unsigned char *p, uint32_t w)
{
    uint32_t i = 0;
    uint64_t any = 0;
    for (; i + 8 <= w; i += 8) {
        uint64_t word;
        memcpy(&word, p + i, 8);
        any |= word;
    }
    for (; i < w; i++)
        any |= p[i];
    return any == 0;
}

// Row y of the w-wide image at pixels, filtered: w + 1 bytes to out. With
// kept, its five sums and filter go there, or known false when a zero row
// was taken without them.
static void filter_row(const unsigned char *pixels, uint32_t w, uint32_t y, unsigned char *out,
                       row_filter *kept = nullptr)
{
    const unsigned char *z = pixels + (size_t)y * w;
    const unsigned char *up = y > 0 ? z - w : nullptr;
    // A zero row takes None, whose sum is 0: another sum can be below it
    // only when it passes 2^31 and wraps, on a row of over 2^24 bytes.
    // Under a zero row (or first) every sum is 0 anyway.
    if (all_zero(z, w) && (w < (1u << 24) || up == nullptr || all_zero(up, w))) {
        out[0] = 0;
        memset(out + 1, 0, w);
        if (kept != nullptr)
            kept->known = false;
        return;
    }
    uint32_t est[5];
    estimate_filters(z, up, w, est, out + 1);
    int best = best_filter(est);
    if (kept != nullptr) {
        memcpy(kept->est, est, sizeof est);
        kept->filter = (uint8_t)best;
        kept->known = true;
    }
    if (best == 0)
        out[0] = 0; // the bytes are already copied
    else
        apply_filter(z, up, w, best, out);
}

// Where the n bytes at a and b first differ; n when they do not.
static size_t first_difference(const unsigned char *a, const unsigned char *b, size_t n)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        memcpy(&x, a + i, 8);
        memcpy(&y, b + i, 8);
        if (x != y)
            return i + (size_t)(__builtin_ctzll(x ^ y) >> 3);
    }
    while (i < n && a[i] == b[i])
        i++;
    return i;
}

// One past where the n bytes at a and b last differ; 0 when they do not.
static size_t last_difference(const unsigned char *a, const unsigned char *b, size_t n)
{
    size_t i = n;
    for (; i >= 8; i -= 8) {
        uint64_t x, y;
        memcpy(&x, a + i - 8, 8);
        memcpy(&y, b + i - 8, 8);
        if (x != y)
            return i - (size_t)(__builtin_clzll(x ^ y) >> 3);
    }
    while (i > 0 && a[i - 1] == b[i - 1])
        i--;
    return i;
}

// Filtered bytes from to to - 1 of row z under up (or null) with filter f,
// to out (out[x] for byte x; the filter byte is not written).
static void filter_bytes(const unsigned char *z, const unsigned char *up, uint32_t from,
                         uint32_t to, int f, unsigned char *out)
{
    for (uint32_t x = from; x < to; x++) {
        int v = z[x], left = x > 0 ? z[x - 1] : 0;
        int a = up != nullptr ? up[x] : 0, c = up != nullptr && x > 0 ? up[x - 1] : 0;
        int prediction = f == 0   ? 0
                         : f == 1 ? left
                         : f == 2 ? a
                         : f == 3 ? (left + a) >> 1
                         : up == nullptr ? left
                                         : paeth(left, a, c);
        out[x] = (unsigned char)(v - prediction);
    }
}

// Notes row y's filtered bytes that differ between out (the kept ones,
// which become the new) and fresh, from byte from to before byte to of the
// row (the filter byte is byte 0), as a span of the state's.
static void take_changes(unsigned char *out, const unsigned char *fresh, size_t from, size_t to,
                         uint32_t w, uint32_t y)
{
    size_t d = from + first_difference(fresh + from, out + from, to - from);
    if (d == to)
        return;
    size_t e = from + last_difference(fresh + from, out + from, to - from);
    memcpy(out + d, fresh + d, e - d);
    size_t at = (size_t)y * (w + 1);
    state.spans[state.span_count++] = {at + d, at + e};
}

// Where row z differs from the kept row: pixels *lo to *hi - 1; false when
// it does not.
static bool changed_pixels(const unsigned char *z, const unsigned char *kept, uint32_t w,
                           uint32_t *lo, uint32_t *hi)
{
    if (memcmp(z, kept, w) == 0) // the library's compare: most rows are the same
        return false;
    *lo = (uint32_t)first_difference(z, kept, w);
    *hi = (uint32_t)last_difference(z, kept, w);
    return true;
}

// Row y again, whose kept pixels were old (and the row above's old_up), its
// filtered bytes from lo to hi - 1 the only ones that can change (each reads
// its pixel, the one left of it, and those above both): with its kept sums,
// the terms of those bytes are taken out and put back as they are now, and
// when the filter stays, only those bytes are filtered again; else, or
// without sums, the whole row is.
static void refilter_row(const unsigned char *pixels, uint32_t w, uint32_t y,
                         const unsigned char *old, const unsigned char *old_up, uint32_t lo,
                         uint32_t hi)
{
    const unsigned char *z = pixels + (size_t)y * w;
    const unsigned char *up = y > 0 ? z - w : nullptr;
    unsigned char *out = state.filtered + (size_t)y * (w + 1);
    row_filter *kept = w >= SUMS_WIDTH ? &state.rows[y] : nullptr;
    if (kept != nullptr && kept->known) {
        row_filter &r = *kept;
        add_terms(old, y > 0 ? old_up : nullptr, lo, hi, r.est, (uint32_t)-1);
        add_terms(z, up, lo, hi, r.est, 1);
        int f = best_filter(r.est);
        if (f == r.filter) {
            filter_bytes(z, up, lo, hi, f, state.row + 1);
            take_changes(out, state.row, lo + 1, hi + 1, w, y);
            return;
        }
    }
    filter_row(pixels, w, y, state.row, kept);
    take_changes(out, state.row, 0, (size_t)w + 1, w, y);
}

// The filtered rows of an image of the kept one's size into the state's
// block, which holds the kept image's: a row is filtered again only where
// it or the one above changed, and the filtered bytes that changed are noted
// as spans. The kept image becomes this one, a row at a time once the row
// below, which reads its pixels as they were, is done.
static void filter_changes(const unsigned char *pixels, uint32_t w, uint32_t h, uint32_t first,
                           uint32_t end)
{
    state.span_count = 0;
    bool above = false; // the row above changed, in pixels above_lo to above_hi - 1
    uint32_t above_lo = 0, above_hi = 0;
    // Rows from `end` on are the kept ones, but the first of them reads the
    // row above.
    uint32_t last = end < h ? end + 1 : h;
    for (uint32_t y = first; y < last; y++) {
        const unsigned char *z = pixels + (size_t)y * w;
        unsigned char *kept = state.image + (size_t)y * w;
        uint32_t lo = 0, hi = 0;
        bool own = changed_pixels(z, kept, w, &lo, &hi);
        if (own || above) {
            // Byte x reads pixels x - 1 and x here and above.
            uint32_t from = own && above ? (lo < above_lo ? lo : above_lo) : own ? lo : above_lo;
            uint32_t to = own && above ? (hi > above_hi ? hi : above_hi) : own ? hi : above_hi;
            to = to < w ? to + 1 : w;
            refilter_row(pixels, w, y, kept, y > 0 ? kept - w : nullptr, from, to);
        }
        if (above)
            memcpy(kept - w + above_lo, z - w + above_lo, above_hi - above_lo);
        above = own;
        above_lo = lo;
        above_hi = hi;
    }
    if (above)
        memcpy(state.image + (size_t)(h - 1) * w + above_lo,
               pixels + (size_t)(h - 1) * w + above_lo, above_hi - above_lo);
}

// True when the rows of the w-wide image outside first to end - 1 are those
// of the kept image.
[[maybe_unused]] static bool same_outside(const unsigned char *pixels, uint32_t w, uint32_t h,
                                          uint32_t first, uint32_t end)
{
    size_t a = (size_t)first * w, b = (size_t)end * w, all = (size_t)h * w;
    return memcmp(pixels, state.image, a) == 0 && memcmp(pixels + b, state.image + b, all - b) == 0;
}

bool png_filter_image(const unsigned char *pixels, uint32_t width, uint32_t height, uint32_t first,
                      uint32_t end, const unsigned char **rows, const deflate_span **changed,
                      size_t *count)
{
    size_t n = (size_t)(width + 1) * height;
    bool same = state.image_w == width && state.image_h == height;
    // The caller's word on the rows that may have changed holds for the
    // pixels of the last call only.
    if (!same || pixels != state.pixels || end > height || first > end) {
        first = 0;
        end = height;
    }
    state.pixels = pixels;
    state.image_w = state.image_h = 0; // until this image is kept
    bool keep = (size_t)width * height > 0 && n <= DEFLATE_RESUME_MAX;
    if (!reserve(&state.filtered, &state.filtered_size, n) ||
        (keep && (!reserve(&state.image, &state.image_size, (size_t)width * height) ||
                  !reserve(&state.row, &state.row_size, (size_t)width + 1) ||
                  (width >= SUMS_WIDTH && !reserve(&state.rows, &state.rows_size, height)) ||
                  !reserve(&state.spans, &state.spans_size, (size_t)height))))
        return false;
    *rows = state.filtered;
    *changed = nullptr;
    *count = 0;
    if (keep && same) {
#ifdef TR_CHECKS
        if (!same_outside(pixels, width, height, first, end)) {
            fprintf(stderr, "png_filter.cpp: rows outside %u to %u changed\n", first, end);
            abort();
        }
#endif
        filter_changes(pixels, width, height, first, end);
        *changed = state.spans;
        *count = state.span_count;
    } else {
        for (uint32_t y = 0; y < height; y++)
            filter_row(pixels, width, y, state.filtered + (size_t)y * (width + 1),
                       keep && width >= SUMS_WIDTH ? &state.rows[y] : nullptr);
        if (keep)
            memcpy(state.image, pixels, (size_t)width * height);
    }
    if (keep) {
        state.image_w = width;
        state.image_h = height;
    }
    return true;
}

void png_filter_forget()
{
    state.image_w = state.image_h = 0;
}
