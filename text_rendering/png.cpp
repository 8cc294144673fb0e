// The atlas image writer, making the bytes stb_image_write makes, by its
// own steps, over the compressor of deflate.h (stbi_zlib_compress's stream):
//   1. the row filters: each row's filter chosen as stbi_write_png_to_mem
//      chooses it, and applied as stbiw__encode_png_line applies it;
//   2. the chunks and the file: the signature, IHDR, IDAT and IEND as
//      stbi_write_png_to_mem lays them out (the PNG format: RFC 2083, and its
//      second edition, ISO/IEC 15948), then the file put at the path whole
//      by atomic_file_write.
// What is kept from one call to the next: the encoder's in png_state, below;
// the compressor's in deflate.cpp; the file step's in atomic_file.cpp.
#include "png.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <zlib.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "atomic_file.h"
#include "deflate.h"
#include "png_paeth.h"
#include "util.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "words are read and written low byte first");

namespace {

// Everything the encoder keeps from one call to the next; zero is the state
// before the first call.
//   - The filtered rows of the last image, in a block that grows only for a
//     larger image than any before.
//   - For png_encode to start from the last image it made: a copy of its
//     pixels, valid while image_w x image_h is not 0 x 0, and a block for one
//     row filtered again, to compare with the kept one; and the spans of the
//     filtered rows that changed since it.
struct png_state {
    unsigned char *filtered;
    size_t filtered_size;
    unsigned char *row; // one row filtered, to compare with the kept one
    size_t row_size;
    unsigned char *image; // the last image's pixels
    size_t image_size;
    deflate_span *spans; // the filtered bytes that changed, a span a row at most
    size_t spans_size;
    size_t span_count;
    uint32_t image_w, image_h;
};

png_state state;

} // namespace

// ---------------------------------------------------------------------------
// The row filters (1 of 2)
//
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

// Adds the terms of bytes from to to - 1 (from >= 1) of row z under row up
// to the five sums.
static void estimate_bytes(const unsigned char *z, const unsigned char *up, uint32_t from,
                           uint32_t to, uint32_t sums[5])
{
    for (uint32_t i = from; i < to; i++) {
        sums[0] += magnitude(z[i]);
        sums[1] += magnitude(z[i] - z[i - 1]);
        sums[2] += magnitude(z[i] - up[i]);
        sums[3] += magnitude(z[i] - ((z[i - 1] + up[i]) >> 1));
        sums[4] += magnitude(z[i] - paeth(z[i - 1], up[i], up[i - 1]));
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
    if (up == nullptr) {
        uint32_t none = magnitude(z[0]), sub = none, avg = none;
        for (uint32_t i = 1; i < w; i++) {
            none += magnitude(z[i]);
            sub += magnitude(z[i] - z[i - 1]);
            avg += magnitude(z[i] - (z[i - 1] >> 1));
        }
        // Nothing above: Up is None, and Paeth predicts from the left as Sub does.
        est[0] = none, est[1] = sub, est[2] = none, est[3] = avg, est[4] = sub;
        memcpy(copy, z, w);
        return;
    }
    uint32_t sums[5] = {(uint32_t)magnitude(z[0]), (uint32_t)magnitude(z[0]),
                        (uint32_t)magnitude(z[0] - up[0]), (uint32_t)magnitude(z[0] - (up[0] >> 1)),
                        (uint32_t)magnitude(z[0] - up[0])};
    copy[0] = z[0];
    uint32_t from = 1;
#ifdef __SSE2__
    from = estimate_blocks(z, up, from, w, sums, copy);
#endif
    estimate_bytes(z, up, from, w, sums);
    memcpy(copy + from, z + from, w - from);
    for (int f = 0; f < 5; f++)
        est[f] = sums[f];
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

// Row y of the w-wide image at pixels, filtered: w + 1 bytes to out.
static void filter_row(const unsigned char *pixels, uint32_t w, uint32_t y, unsigned char *out)
{
    const unsigned char *z = pixels + (size_t)y * w;
    const unsigned char *up = y > 0 ? z - w : nullptr;
    // A zero row takes None, whose sum is 0: another sum can be below it
    // only when it passes 2^31 and wraps, on a row of over 2^24 bytes.
    // Under a zero row (or first) every sum is 0 anyway.
    if (all_zero(z, w) && (w < (1u << 24) || up == nullptr || all_zero(up, w))) {
        out[0] = 0;
        memset(out + 1, 0, w);
        return;
    }
    uint32_t est[5];
    estimate_filters(z, up, w, est, out + 1);
    int best = 0;
    for (int f = 1; f < 5; f++)
        if ((int32_t)est[f] < (int32_t)est[best])
            best = f;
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

// The image's filtered rows, (w + 1) x h bytes, into the state's block, which
// holds those of the kept image when the caller says it is of the same size
// (same): a row is filtered again only when it or the one above differs from
// the kept image's, and the filtered bytes that changed are noted as one span
// a row in the state's spans. The kept image becomes this one.
static void filter_rows(const unsigned char *pixels, uint32_t w, uint32_t h, bool same)
{
    unsigned char *rows = state.filtered;
    state.span_count = 0;
    if (!same) {
        for (uint32_t y = 0; y < h; y++)
            filter_row(pixels, w, y, rows + (size_t)y * (w + 1));
        memcpy(state.image, pixels, (size_t)w * h);
        return;
    }
    bool above_changed = false;
    for (uint32_t y = 0; y < h; y++) {
        const unsigned char *z = pixels + (size_t)y * w;
        unsigned char *kept = state.image + (size_t)y * w;
        bool changed = memcmp(z, kept, w) != 0;
        if (changed)
            memcpy(kept, z, w);
        unsigned char *out = rows + (size_t)y * (w + 1);
        if (changed || above_changed) {
            // Filtered aside, to find what changed.
            filter_row(pixels, w, y, state.row);
            size_t d = first_difference(state.row, out, (size_t)w + 1);
            if (d <= w) {
                size_t e = last_difference(state.row, out, (size_t)w + 1);
                memcpy(out + d, state.row + d, e - d);
                size_t at = (size_t)y * (w + 1);
                state.spans[state.span_count++] = {at + d, at + e};
            }
        }
        above_changed = changed;
    }
}

// ---------------------------------------------------------------------------
// The chunks and the file (2 of 2)
//
// The file stbi_write_png_to_mem lays out (the PNG format, RFC 2083): the
// signature, then the chunks IHDR (one 8-bit grey channel, deflate, filtered
// per row, not interlaced), IDAT (the whole stream at stb's writer quality)
// and IEND, each as its length, type, data and the CRC-32 of type and data
// (stbiw__wpcrc; zlib's crc32 here).

namespace {

constexpr size_t SIGNATURE_SIZE = 8;
constexpr size_t CHUNK_FRAME = 12; // a chunk's length, type and CRC
constexpr uint32_t IHDR_SIZE = 13; // IHDR's data
constexpr int WRITER_QUALITY = 8;  // stbi_write_png_compression_level's default

} // namespace

static unsigned char *put32(unsigned char *o, uint32_t v)
{
    o[0] = (unsigned char)(v >> 24);
    o[1] = (unsigned char)(v >> 16);
    o[2] = (unsigned char)(v >> 8);
    o[3] = (unsigned char)v;
    return o + 4;
}

// The chunk's checksum after its type and data (from start, len bytes).
static unsigned char *put_crc(unsigned char *o, const unsigned char *start)
{
    return put32(o, (uint32_t)crc32(0, start, (uInt)(o - start)));
}

// The image's filtered rows, (width + 1) x height bytes, into the state's
// block, and in *known whether the state's spans hold those of them that
// differ from the rows the last call filtered: the rows are filtered again
// only where the image differs from the kept one, when it is of the same
// size. The image is kept for the next call when it has pixels and its rows
// are few enough for the compressor to keep their stream
// (DEFLATE_RESUME_MAX). False when memory runs out; no image is kept then.
static bool filter_image(const unsigned char *pixels, uint32_t width, uint32_t height, bool *known)
{
    size_t n = (size_t)(width + 1) * height;
    bool same = state.image_w == width && state.image_h == height;
    state.image_w = state.image_h = 0; // until this image is kept
    bool keep = (size_t)width * height > 0 && n <= DEFLATE_RESUME_MAX;
    if (!reserve(&state.filtered, &state.filtered_size, n) ||
        (keep && (!reserve(&state.image, &state.image_size, (size_t)width * height) ||
                  !reserve(&state.row, &state.row_size, (size_t)width + 1) ||
                  !reserve(&state.spans, &state.spans_size, (size_t)height))))
        return false;
    *known = false;
    if (!keep) {
        for (uint32_t y = 0; y < height; y++)
            filter_row(pixels, width, y, state.filtered + (size_t)y * (width + 1));
        return true;
    }
    filter_rows(pixels, width, height, same);
    *known = same;
    state.image_w = width;
    state.image_h = height;
    return true;
}

// The PNG file around the zlib stream of zlen bytes: the signature, IHDR,
// IDAT and IEND (no data), in a new block; its length in *len.
static unsigned char *put_chunks(const unsigned char *stream, size_t zlen, uint32_t width,
                                 uint32_t height, int *len)
{
    unsigned char *png = (unsigned char *)malloc(SIGNATURE_SIZE + CHUNK_FRAME + IHDR_SIZE +
                                                 CHUNK_FRAME + zlen + CHUNK_FRAME);
    if (png == nullptr)
        return nullptr;
    static const unsigned char signature[SIGNATURE_SIZE] = {137, 80, 78, 71, 13, 10, 26, 10};
    memcpy(png, signature, SIGNATURE_SIZE);
    unsigned char *o = put32(png + SIGNATURE_SIZE, IHDR_SIZE);
    unsigned char *start = o;
    memcpy(o, "IHDR", 4);
    o = put32(put32(o + 4, width), height);
    *o++ = 8; // bits per sample
    *o++ = 0; // grey
    *o++ = 0; // deflate
    *o++ = 0; // filtered per row
    *o++ = 0; // not interlaced
    o = put_crc(o, start);
    memcpy(o + 8, stream, zlen); // after its length and type
    o = put32(o, (uint32_t)zlen);
    start = o;
    memcpy(o, "IDAT", 4);
    o = put_crc(o + 4 + zlen, start);
    o = put32(o, 0);
    start = o;
    memcpy(o, "IEND", 4);
    o = put_crc(o + 4, start);
    *len = (int)(o - png);
    return png;
}

unsigned char *png_encode(const unsigned char *pixels, uint32_t width, uint32_t height, int *len)
{
    // The file's sizes are held in int, as stb_image_write holds them (and
    // PNG's own limit is 2^31 - 1); a gigabyte of rows keeps the stream's
    // bound in range.
    if (width > INT32_MAX || height > INT32_MAX || (uint64_t)(width + 1ull) * height > (1ull << 30))
        return nullptr;
    size_t n = (size_t)(width + 1) * height;
    // The stream is made from the last one, told which filtered bytes
    // changed, when the image is of the same size; anew otherwise.
    bool known = false;
    size_t zlen = 0;
    const unsigned char *stream = nullptr;
    if (filter_image(pixels, width, height, &known))
        stream = deflate_resume(state.filtered, n, WRITER_QUALITY, known ? state.spans : nullptr,
                                state.span_count, &zlen);
    if (stream == nullptr) {
        state.image_w = state.image_h = 0;
        return nullptr;
    }
    return put_chunks(stream, zlen, width, height, len);
}

bool png_write(const char *path, const unsigned char *pixels, uint32_t width, uint32_t height)
{
    int len = 0;
    unsigned char *png = png_encode(pixels, width, height, &len);
    if (png == nullptr)
        return false;
    bool ok = atomic_file_write(path, png, (size_t)len);
    free(png);
    return ok;
}

void png_write_release()
{
    atomic_file_release();
}
