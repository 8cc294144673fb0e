// The Paeth predictor of the PNG writer's row filters, sixteen bytes at once
// in 8-bit lanes. Internal to png.cpp; in a header of its own so that the
// tests can check it against the scalar predictor on every input.
#pragma once

#ifdef __SSE2__
#include <emmintrin.h>

// |x - y| of unsigned bytes.
inline __m128i png_absdiff_epu8(__m128i x, __m128i y)
{
    return _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x));
}

// x <= y of unsigned bytes, as an all-ones lane.
inline __m128i png_le_epu8(__m128i x, __m128i y)
{
    return _mm_cmpeq_epi8(_mm_subs_epu8(x, y), _mm_setzero_si128());
}

// The Paeth prediction from a (left), b (above) and c (above left): a if
// pa <= pb and pa <= pc, else b if pb <= pc, else c, where with p = a + b - c
//   pa = |p - a| = |b - c|,  pb = |p - b| = |a - c|,  pc = |p - c| = |(a - c) + (b - c)|.
// pa and pb fit a byte. pc does not, but only its order against them counts:
// when b - c and a - c have opposite signs, pc = |pa - pb|, which fits; when
// they have the same sign, pc = pa + pb, at least both of them, so 255 in its
// place orders the same way. When either is zero, both forms are exact.
inline __m128i png_paeth_epu8(__m128i a, __m128i b, __m128i c)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i b_over = _mm_subs_epu8(b, c), c_over_b = _mm_subs_epu8(c, b);
    __m128i a_over = _mm_subs_epu8(a, c), c_over_a = _mm_subs_epu8(c, a);
    __m128i pa = _mm_or_si128(b_over, c_over_b);
    __m128i pb = _mm_or_si128(a_over, c_over_a);
    // All ones where b <= c and a <= c agree: the signs are the same.
    __m128i same = _mm_cmpeq_epi8(_mm_cmpeq_epi8(b_over, zero), _mm_cmpeq_epi8(a_over, zero));
    __m128i pc = _mm_or_si128(png_absdiff_epu8(pa, pb), same);
    __m128i take_b = png_le_epu8(pb, pc);
    __m128i take_a = png_le_epu8(pa, _mm_min_epu8(pb, pc));
    __m128i b_or_c = _mm_or_si128(_mm_and_si128(take_b, b), _mm_andnot_si128(take_b, c));
    return _mm_or_si128(_mm_and_si128(take_a, a), _mm_andnot_si128(take_a, b_or_c));
}
#endif
